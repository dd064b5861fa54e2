#include "transport/wan/ice_candidate.hpp"

#include <gtest/gtest.h>

#include "transport/wan/ice_agent.hpp"

using namespace nimbrel::transport::wan;
using Type = ICECandidate::CandidateType;

TEST(ICECandidateText, DecodeTable) {
    struct Case {
        const char* text;
        std::optional<ICECandidate> expected;
    };
    const ICECandidate host{Type::host, "192.0.2.7", 3478};
    const std::vector<Case> cases{
        {"host:192.0.2.7:3478", host},
        {":host:192.0.2.7:3478", host},          // leading colon: empty piece dropped
        {"host::192.0.2.7:3478", host},          // two colons after the type
        {"host:192.0.2.7:3478:", std::nullopt},  // the port piece ends in a colon
        {"host:192.0.2.7::3478", std::nullopt},  // the port piece starts with a colon
        {"host:192.0.2.7", std::nullopt},        // two pieces
        {"host:192.0.2.7:", std::nullopt},       // empty third piece is dropped
        {"HOST:192.0.2.7:3478", std::nullopt},   // case matters
        {"prflx:192.0.2.7:3478", std::nullopt},
        {"host:192.0.2.7:+3478", host},
        {"host:192.0.2.7:-1", ICECandidate{Type::host, "192.0.2.7", -1}},
        {"host:192.0.2.7:70000", ICECandidate{Type::host, "192.0.2.7", 70000}},
        {"host:192.0.2.7:34 78", std::nullopt},
        {"host:192.0.2.7:+-1", std::nullopt},
        {"host:192.0.2.7:", std::nullopt},
        {"host:192.0.2.7:99999999999999999999", std::nullopt},       // beyond 64 bits
        {"relay:a name:1", ICECandidate{Type::relay, "a name", 1}},  // host is not checked here
        {"srflx:fe80::1:5", std::nullopt},      // IPv6 split at its colons: third piece ":1:5"
        {"srflx:2001:db8::5:5", std::nullopt},  // third piece "db8::5:5"
        {"srflx:::1:5", ICECandidate{Type::srflx, "1", 5}},  // host "1" never forms an address
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ICECandidate::decode(c.text), c.expected) << c.text;
    }
}

TEST(ICECandidateText, WireRoundTripAndJSON) {
    const ICECandidate c{Type::srflx, "198.51.100.4", 3478};
    EXPECT_EQ(c.wireEncoded(), "srflx:198.51.100.4:3478");
    EXPECT_EQ(ICECandidate::decode(c.wireEncoded()), c);
    for (Type t : {Type::host, Type::srflx, Type::relay}) {
        ICECandidate x{t, "10.0.0.5", 65535};
        EXPECT_EQ(ICECandidate::decode(x.wireEncoded()), x);
        EXPECT_EQ(ICECandidate::fromJSON(x.toJSON()), x);
    }
    EXPECT_EQ(ICECandidate::fromJSON(R"({"type":"relay","host":"h","port":5})"),
              (ICECandidate{Type::relay, "h", 5}));
    for (const char* bad :
         {R"({"type":"prflx","host":"h","port":5})", R"({"type":"host","port":5})",
          R"({"type":"host","host":"h","port":"5"})", R"({"type":"host","host":7,"port":5})", "[1]",
          "not json"}) {
        EXPECT_FALSE(ICECandidate::fromJSON(bad)) << bad;
    }
}

TEST(ICECandidateText, Priorities) {
    EXPECT_EQ((ICECandidate{Type::host, "", 0}.priority()), 2130706431u);
    EXPECT_EQ((ICECandidate{Type::srflx, "", 0}.priority()), 1694498815u);
    EXPECT_EQ((ICECandidate{Type::relay, "", 0}.priority()), 16777215u);
}

TEST(ICECandidatePairs, FormationAndOrder) {
    const ICECandidate A{Type::host, "10.0.0.1", 1}, B{Type::srflx, "203.0.113.1", 2},
        C{Type::relay, "203.0.113.9", 3};
    const ICECandidate X{Type::relay, "198.51.100.9", 4}, Y{Type::host, "10.0.0.2", 5},
        Z{Type::srflx, "198.51.100.1", 6};
    EXPECT_EQ(formCandidatePairs({A, B, C}, {X, Y, Z}),
              (std::vector<CandidatePair>{{A, Y}, {A, Z}, {B, Y}, {B, Z}}));
    // A host pair moves ahead of an earlier server-reflexive one.
    EXPECT_EQ(formCandidatePairs({A}, {Z, Y}), (std::vector<CandidatePair>{{A, Y}, {A, Z}}));
    // Relayed candidates never pair.
    EXPECT_TRUE(formCandidatePairs({C}, {X}).empty());
    EXPECT_TRUE(formCandidatePairs({A, B}, {}).empty());
    // The smaller of the two priorities decides: srflx-host sorts with host-srflx.
    EXPECT_EQ(formCandidatePairs({B, A}, {Y}), (std::vector<CandidatePair>{{A, Y}, {B, Y}}));
}

TEST(ICEAddresses, UsableHostCandidatesAndEndpoints) {
    struct Case {
        const char* address;
        bool usable;
    };
    for (const auto& c : std::vector<Case>{{"10.0.0.5", true},
                                           {"127.0.0.1", false},
                                           {"127.1.2.3", false},
                                           {"169.254.10.20", false},
                                           {"169.1.2.3", true},
                                           {"192.168..1.2", true},  // empty piece dropped
                                           {"1.2.3", false},
                                           {"1.2.3.4.5", false},
                                           {"1.2.3.256", false},
                                           {"", false}}) {
        EXPECT_EQ(ICEAgent::isUsableHostCandidate(c.address), c.usable) << c.address;
    }
    for (const auto& a : ICEAgent::localIPv4Addresses())
        EXPECT_TRUE(ICEAgent::isUsableHostCandidate(a));

    auto ep = ICEAgent::makeEndpoint("192.0.2.1", 3478);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->address().to_string(), "192.0.2.1");
    EXPECT_EQ(ep->port(), 3478);
    EXPECT_TRUE(ICEAgent::makeEndpoint("0.0.0.0", 0));
    EXPECT_TRUE(ICEAgent::makeEndpoint("1.2.3.4", 65535));
    for (auto [host, port] :
         std::vector<std::pair<const char*, std::int64_t>>{{"1.2.3.4", -1},
                                                           {"1.2.3.4", 65536},
                                                           {"relay.example", 3478},
                                                           {"1.2.3", 1},
                                                           {"::1", 1}}) {
        EXPECT_FALSE(ICEAgent::makeEndpoint(host, port)) << host << ":" << port;
    }
}
