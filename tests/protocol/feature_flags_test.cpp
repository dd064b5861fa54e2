/*
 * Checks FeatureFlags as a set of bits and the negotiation built on it. The host side intersects
 * the client's bits with what it supports, while the client side takes the host's bits as they
 * come. Both answer with version 1 and a flag telling whether the peer's version was 1.
 */
#include "protocol/feature_flags.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace nimbrel::protocol;
using FF = FeatureFlags;

TEST(FeatureFlagsTest, SetOperations) {
    EXPECT_EQ((FF{FF::audio, FF::wakeOnLAN}).rawValue, 0x21u);
    EXPECT_EQ((FF{}).rawValue, 0u);
    EXPECT_EQ((FF{FF::audio, FF::pencilInput, FF::relativePointer, FF::clipboardSync,
                  FF::fileTransfer, FF::wakeOnLAN}),
              FF::v1Defined);

    FF f{FF::audio};
    // insert and remove return whether the set changed, so adding audio a second time gives false
    // and leaves 0x09.
    EXPECT_TRUE(f.insert(FF::clipboardSync));
    EXPECT_FALSE(f.insert(FF::audio));
    EXPECT_EQ(f.rawValue, 0x09u);
    EXPECT_TRUE(f.remove(FF::audio));
    EXPECT_FALSE(f.remove(FF::audio));
    EXPECT_EQ(f, FF::clipboardSync);
    EXPECT_TRUE(f.isSubset(FF::v1Defined));
    EXPECT_TRUE(FF::v1Defined.isSuperset(f));
    EXPECT_FALSE(FF(0x40).isSubset(FF::v1Defined));  // undefined bits are kept, not masked
    EXPECT_EQ((FF::v1Defined - FF::audio).rawValue, 0x3Eu);
    EXPECT_EQ((FF::audio ^ FF(0x03)).rawValue, 0x02u);
    EXPECT_TRUE(FF().isEmpty());
    // audio is 0x01, so the first two entries must hash and compare as one, leaving two.
    EXPECT_EQ((std::unordered_set<FF>{FF::audio, FF(0x01), FF::wakeOnLAN}).size(), 2u);
}

// A version mismatch is reported but does not stop the intersection: version 2 with 0x3F against
// 0x09 still yields 0x09, with false as the last field.
TEST(SessionNegotiationTest, HostAndClientSides) {
    const FF audioAndClipboard{FF::audio, FF::clipboardSync};
    struct Case {
        std::uint8_t version;
        std::uint32_t bits;
        FF supports;
        NegotiationResult expected;
    } cases[] = {
        {1, 0x3F, audioAndClipboard, {1, FF(0x09), true}},
        {2, 0x3F, audioAndClipboard, {1, FF(0x09), false}},
        {0, 0x3F, audioAndClipboard, {1, FF(0x09), false}},
        {1, 0xFFFFFFFF, FF::v1Defined, {1, FF(0x3F), true}},
        {1, 0xC0, FF(0x80), {1, FF(0x80), true}},  // undefined bits survive if both set them
    };
    for (const auto& c : cases) {
        const ClientProfile hello{1920, 1080, 2.0f, c.version, c.bits};
        EXPECT_EQ(SessionNegotiation::hostSide(hello, c.supports), c.expected);
    }
    const HostProfile welcome{{}, "0.5.0-p7", 0x40, 1};
    // Bit 0x40 lies outside v1Defined and still comes through, since clientSide has no supported
    // set to mask it with.
    EXPECT_EQ(SessionNegotiation::clientSide(welcome), (NegotiationResult{1, FF(0x40), true}));
    const HostProfile newer{{}, "9", 0x01, 2};
    EXPECT_EQ(SessionNegotiation::clientSide(newer), (NegotiationResult{1, FF(0x01), false}));
}
