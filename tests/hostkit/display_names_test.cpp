/*
 * Checks how a monitor name is read from raw EDID bytes and how built-in panels are told from
 * external outputs by name. Two helpers build the EDID blocks in memory, so no real display is
 * needed.
 */
#include <gtest/gtest.h>

#include "hostkit/x11/x11_displays.hpp"

using namespace nimbrel::hostkit::x11;

namespace {
// A 128-byte EDID base block with the given 18-byte descriptors from offset 54.
std::vector<std::uint8_t> edidWith(std::vector<std::vector<std::uint8_t>> descriptors) {
    std::vector<std::uint8_t> e(128, 0);
    std::size_t off = 54;
    for (auto& d : descriptors) {
        // Pads a short descriptor with spaces, or cuts a long one, to its 18-byte slot. Four slots
        // fit, ending at 54 + 4 * 18 = 126; a fifth would be written past the block.
        d.resize(18, 0x20);
        std::copy(d.begin(), d.end(), e.begin() + static_cast<std::ptrdiff_t>(off));
        off += 18;
    }
    return e;
}
std::vector<std::uint8_t> nameDescriptor(const std::string& text) {
    std::vector<std::uint8_t> d{0, 0, 0, 0xFC, 0};
    for (char c : text) d.push_back(static_cast<std::uint8_t>(c));
    // Five header bytes and 13 characters fill all 18 bytes, so a name of that length goes without
    // the 0x0A terminator.
    if (d.size() < 18) d.push_back(0x0A);
    return d;
}
}  // namespace

TEST(DisplayNames, EdidMonitorNameDescriptor) {
    // Detailed timing first (non-zero pixel clock), then serial, then the name.
    std::vector<std::uint8_t> timing{0x02, 0x3A, 0x80, 0x18};
    std::vector<std::uint8_t> serial{0, 0, 0, 0xFF, 0, 'X', 'Y', 'Z', 0x0A};
    EXPECT_EQ(edidMonitorName(edidWith({timing, serial, nameDescriptor("DELL U2720Q")})),
              "DELL U2720Q");
    EXPECT_EQ(edidMonitorName(edidWith({nameDescriptor("ABCDEFGHIJKLM")})), "ABCDEFGHIJKLM")
        << "13 characters, no terminator";
    EXPECT_EQ(edidMonitorName(edidWith({timing, serial})), std::nullopt);
    EXPECT_EQ(edidMonitorName(std::vector<std::uint8_t>(64, 0)), std::nullopt) << "short block";
    EXPECT_EQ(edidMonitorName(edidWith({nameDescriptor("")})), std::nullopt) << "empty name";
}

TEST(DisplayNames, BuiltinPanelsByOutputName) {
    for (const char* n : {"eDP-1", "eDP1", "LVDS-1", "DSI-1"})
        EXPECT_TRUE(isBuiltinOutputName(n)) << n;
    for (const char* n : {"HDMI-1", "DP-1", "screen", "VGA-1", ""})
        EXPECT_FALSE(isBuiltinOutputName(n)) << n;
}
