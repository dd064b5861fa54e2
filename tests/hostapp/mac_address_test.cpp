/*
 * Checks which interface's hardware address is picked and how it is printed.
 */
#include "hostapp/mac_address.hpp"

#include <gtest/gtest.h>

using namespace nimbrel::hostapp;

TEST(MACAddress, ChoosesNamedInterfaceThenFirstUsable) {
    const std::vector<std::uint8_t> en0{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const std::vector<std::uint8_t> eth{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
    const std::vector<std::uint8_t> zero(6, 0);
    using L = std::vector<InterfaceHardwareAddress>;
    // en0 wins by name, though it comes last and its first flag is false.
    EXPECT_EQ(
        chooseMACAddress(
            L{{"lo", zero, true, true}, {"eth0", eth, true, false}, {"en0", en0, false, false}}),
        "00:1a:2b:3c:4d:5e");
    // Without en0, all-zero addresses are passed over, and so is wlan0, whose first flag is false.
    EXPECT_EQ(chooseMACAddress(L{{"lo", zero, true, true},
                                 {"dummy0", zero, true, false},
                                 {"wlan0", eth, false, false},
                                 {"eth0", eth, true, false}}),
              "de:ad:be:ef:00:01");
    EXPECT_FALSE(chooseMACAddress(L{{"lo", zero, true, true}}).has_value());
    // An address of 20 bytes is not a six-byte MAC.
    EXPECT_FALSE(
        chooseMACAddress(L{{"ib0", std::vector<std::uint8_t>(20, 1), true, false}}).has_value());
    // The machine's own list never yields a malformed text.
    if (auto mac = primaryMACAddress()) {
        // Six pairs of digits and five colons.
        EXPECT_EQ(mac->size(), 17u);
    }
}
