/*
 * Checks the decision made from a client's raw key bytes and the list of paired keys, including
 * keys of the wrong length.
 */
#include "protocol/peer_authorization.hpp"

#include <gtest/gtest.h>

using namespace nimbrel::protocol;
using nimbrel::core::Bytes;
using Decision = PeerAuthorization::Decision;

TEST(PeerAuthorization, Decisions) {
    PublicKey a{}, b{};
    a.fill(0xA1);
    b.fill(0xB2);
    const Bytes aBytes(a.begin(), a.end());
    Bytes aLong = aBytes;
    // All 32 bytes of a followed by one more, so comparing just the first 32 would wrongly match.
    aLong.push_back(0);
    const std::vector<PublicKey> none, both{a, b}, onlyB{b};
    struct Case {
        const char* name;
        Bytes client;
        // A pointer lets several cases share one list without copying it.
        const std::vector<PublicKey>* authorized;
        Decision expected;
    };
    // An empty list decides the result before the key is looked at, so even an empty key gives
    // noPairedDevices there but unpairedKey against a filled list.
    const Case cases[] = {
        {"nobody paired, paired-looking key", aBytes, &none, Decision::noPairedDevices},
        {"nobody paired, empty key", {}, &none, Decision::noPairedDevices},
        {"matching key", aBytes, &both, Decision::authorized},
        {"other key", aBytes, &onlyB, Decision::unpairedKey},
        {"31-byte prefix", Bytes(aBytes.begin(), aBytes.end() - 1), &both, Decision::unpairedKey},
        {"33 bytes", aLong, &both, Decision::unpairedKey},
        {"empty key", {}, &both, Decision::unpairedKey},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeerAuthorization::decide(c.client, *c.authorized), c.expected) << c.name;
}
