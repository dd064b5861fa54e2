#pragma once
// The client's virtual key codes (positional, ANSI layout) mapped to Linux evdev codes, with the
// keysym each key carries on a US layout as a fallback; and the scroll-to-wheel-click converter.
#include <cstdint>
#include <optional>
#include <span>

namespace nimbrel::hostkit {

struct KeyMapping {
    std::uint16_t virtualKey = 0;
    std::uint16_t evdev = 0;   // X keycode = evdev + 8; 0: no key of its own, typed by keysym
    std::uint32_t keysym = 0;  // 0: no fallback
};

std::span<const KeyMapping> keyMappingTable();
std::optional<KeyMapping> keyMappingFor(std::uint16_t virtualKey);

// Virtual keys of the modifier keys: their state travels in the modifier flags instead.
bool isModifierVirtualKey(std::uint16_t virtualKey);
inline constexpr std::uint16_t kVirtualKeyCapsLock = 0x39;
// Keypad digits and decimal point: on the client's platform they type digits whatever the state
// of Num Lock, which that platform does not have.
bool isKeypadDigitVirtualKey(std::uint16_t virtualKey);

// Keysym of one Unicode scalar (Latin-1 directly, control keys by name, the rest as 0x01000000 +
// cp).
std::uint32_t keysymForScalar(char32_t scalar);

// Pixels of one axis turned into whole wheel clicks: the remainder is kept for the next delta and
// dropped when the direction flips.
class ScrollAccumulator {
  public:
    static constexpr int kPixelsPerClick = 40;
    // Signed clicks for this delta (positive in the delta's positive direction).
    int add(std::int32_t pixels) {
        if (pixels == 0) return 0;
        if ((pixels > 0) != (remainder_ > 0) && remainder_ != 0) remainder_ = 0;
        const std::int64_t total = remainder_ + pixels;
        const std::int64_t clicks = total / kPixelsPerClick;
        remainder_ = total - clicks * kPixelsPerClick;
        return static_cast<int>(clicks);
    }
    std::int64_t remainder() const { return remainder_; }

  private:
    std::int64_t remainder_ = 0;
};

}  // namespace nimbrel::hostkit
