/*
 * Translates key codes and characters into X keysyms. Key codes go through a constant table that
 * is searched by halves, so its order is essential and is checked when the code is built.
 * Characters are converted by rule in keysymForScalar(), without the table. Two small predicates
 * pick out modifier and keypad keys by range. There is no changing state, so calls may come in any
 * order and from any thread.
 */
#include "hostkit/key_map.hpp"

#include <algorithm>
#include <array>

namespace nimbrel::hostkit {

namespace {

// Sorted by virtual key. Keysyms are those of a US layout at the same position. Keypad Clear sits
// where a PC keyboard has Num Lock; it is Clear, not Num Lock.
constexpr std::array<KeyMapping, 118> kTable{{
    {0x00, 30, 'a'},         {0x01, 31, 's'},         {0x02, 32, 'd'},     {0x03, 33, 'f'},
    {0x04, 35, 'h'},         {0x05, 34, 'g'},         {0x06, 44, 'z'},     {0x07, 45, 'x'},
    {0x08, 46, 'c'},         {0x09, 47, 'v'},         {0x0A, 86, '<'},     {0x0B, 48, 'b'},
    {0x0C, 16, 'q'},         {0x0D, 17, 'w'},         {0x0E, 18, 'e'},     {0x0F, 19, 'r'},
    {0x10, 21, 'y'},         {0x11, 20, 't'},         {0x12, 2, '1'},      {0x13, 3, '2'},
    {0x14, 4, '3'},          {0x15, 5, '4'},          {0x16, 7, '6'},      {0x17, 6, '5'},
    {0x18, 13, '='},         {0x19, 10, '9'},         {0x1A, 8, '7'},      {0x1B, 12, '-'},
    {0x1C, 9, '8'},          {0x1D, 11, '0'},         {0x1E, 27, ']'},     {0x1F, 24, 'o'},
    {0x20, 22, 'u'},         {0x21, 26, '['},         {0x22, 23, 'i'},     {0x23, 25, 'p'},
    {0x24, 28, 0xff0d},      {0x25, 38, 'l'},         {0x26, 36, 'j'},     {0x27, 40, '\''},
    {0x28, 37, 'k'},         {0x29, 39, ';'},         {0x2A, 43, '\\'},    {0x2B, 51, ','},
    {0x2C, 53, '/'},         {0x2D, 49, 'n'},         {0x2E, 50, 'm'},     {0x2F, 52, '.'},
    {0x30, 15, 0xff09},      {0x31, 57, ' '},         {0x32, 41, '`'},     {0x33, 14, 0xff08},
    {0x35, 1, 0xff1b},       {0x36, 126, 0xffec},     {0x37, 125, 0xffeb}, {0x38, 42, 0xffe1},
    {0x39, 58, 0xffe5},      {0x3A, 56, 0xffe9},      {0x3B, 29, 0xffe3},  {0x3C, 54, 0xffe2},
    {0x3D, 100, 0xffea},     {0x3E, 97, 0xffe4},      {0x40, 187, 0xffce}, {0x41, 83, 0xffae},
    {0x43, 55, 0xffaa},      {0x45, 78, 0xffab},      {0x47, 0, 0xff0b},   {0x48, 115, 0x1008ff13},
    {0x49, 114, 0x1008ff11}, {0x4A, 113, 0x1008ff12}, {0x4B, 98, 0xffaf},  {0x4C, 96, 0xff8d},
    {0x4E, 74, 0xffad},      {0x4F, 188, 0xffcf},     {0x50, 189, 0xffd0}, {0x51, 117, 0xffbd},
    {0x52, 82, 0xffb0},      {0x53, 79, 0xffb1},      {0x54, 80, 0xffb2},  {0x55, 81, 0xffb3},
    {0x56, 75, 0xffb4},      {0x57, 76, 0xffb5},      {0x58, 77, 0xffb6},  {0x59, 71, 0xffb7},
    {0x5A, 190, 0xffd1},     {0x5B, 72, 0xffb8},      {0x5C, 73, 0xffb9},  {0x5D, 124, 0xa5},
    {0x5E, 89, '_'},         {0x5F, 95, 0xffac},      {0x60, 63, 0xffc2},  {0x61, 64, 0xffc3},
    {0x62, 65, 0xffc4},      {0x63, 61, 0xffc0},      {0x64, 66, 0xffc5},  {0x65, 67, 0xffc6},
    {0x66, 123, 0},          {0x67, 87, 0xffc8},      {0x68, 122, 0},      {0x69, 183, 0xffca},
    {0x6A, 186, 0xffcd},     {0x6B, 184, 0xffcb},     {0x6D, 68, 0xffc7},  {0x6F, 88, 0xffc9},
    {0x71, 185, 0xffcc},     {0x72, 110, 0xff63},     {0x73, 102, 0xff50}, {0x74, 104, 0xff55},
    {0x75, 111, 0xffff},     {0x76, 62, 0xffc1},      {0x77, 107, 0xff57}, {0x78, 60, 0xffbf},
    {0x79, 109, 0xff56},     {0x7A, 59, 0xffbe},      {0x7B, 105, 0xff51}, {0x7C, 106, 0xff53},
    {0x7D, 108, 0xff54},     {0x7E, 103, 0xff52},
}};

// Demands strictly rising keys, so a duplicate virtual key fails the build just like a misplaced
// row; either could make keyMappingFor() miss or hide an entry.
constexpr bool sortedByVirtualKey() {
    for (std::size_t i = 1; i < kTable.size(); ++i)
        if (kTable[i - 1].virtualKey >= kTable[i].virtualKey) return false;
    return true;
}
static_assert(sortedByVirtualKey());

}  // namespace

std::span<const KeyMapping> keyMappingTable() {
    // The span points at static storage, so it stays valid for the whole run.
    return kTable;
}

std::optional<KeyMapping> keyMappingFor(std::uint16_t virtualKey) {
    // Finds the first row not below the key, which need not be the key itself: 0x34 has no row and
    // lands on 0x35, so the comparison afterwards is what yields nullopt. A row that is found may
    // still have keysym 0, as 0x66 and 0x68 do.
    auto it =
        std::lower_bound(kTable.begin(), kTable.end(), virtualKey,
                         [](const KeyMapping& m, std::uint16_t vk) { return m.virtualKey < vk; });
    if (it == kTable.end() || it->virtualKey != virtualKey) return std::nullopt;
    return *it;
}

bool isModifierVirtualKey(std::uint16_t vk) {
    // Command, Shift, Option, Control (left and right) and fn; Caps Lock is a key of its own.
    return (vk >= 0x36 && vk <= 0x3F && vk != kVirtualKeyCapsLock);
}

bool isKeypadDigitVirtualKey(std::uint16_t vk) {
    // 0x5A lies inside the run of digit keys but maps to 0xffd1, a function key, hence the split
    // range. 0x41, the decimal point, counts as well.
    return vk == 0x41 || (vk >= 0x52 && vk <= 0x59) || vk == 0x5B || vk == 0x5C;
}

std::uint32_t keysymForScalar(char32_t cp) {
    switch (cp) {
        case U'\n':
        case U'\r':
            return 0xff0d;  // Return
        case U'\t':
            return 0xff09;  // Tab
        case 0x08:
            return 0xff08;  // BackSpace
        case 0x1B:
            return 0xff1b;  // Escape
        case 0x7F:
            return 0xffff;  // Delete
        default:
            break;
    }
    // In these Latin-1 ranges the keysym equals the character's own code, so 0xE9 stays 0xE9.
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<std::uint32_t>(cp);
    // Control characters not matched above, and values past the last Unicode code point, give 0
    // for no keysym. Tab and Return have to be matched first, or they would end here too.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF) return 0;
    // Beyond Latin-1 the keysym is the code point with 0x01000000 set: 0x20AC becomes 0x010020AC.
    return 0x01000000u | static_cast<std::uint32_t>(cp);
}

}  // namespace nimbrel::hostkit
