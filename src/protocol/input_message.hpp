#pragma once
// Messages of the input channel, client to host. Same form as the control messages:
// [u16 item count][u8 tag][payload items].
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "protocol/binary_coder.hpp"
#include "protocol/option_set.hpp"

namespace nimbrel::protocol {

// Held pointer buttons; all eight bits travel unchanged.
struct ButtonMask : OptionSet<ButtonMask, std::uint8_t> {
    using OptionSet::OptionSet;
    static const ButtonMask left;
    static const ButtonMask right;
    static const ButtonMask middle;
    NIMBREL_CODING_FIELDS(rawValue)
};
inline constexpr ButtonMask ButtonMask::left(0x01);
inline constexpr ButtonMask ButtonMask::right(0x02);
inline constexpr ButtonMask ButtonMask::middle(0x04);

// Held modifier keys; all sixteen bits travel unchanged.
struct ModifierMask : OptionSet<ModifierMask, std::uint16_t> {
    using OptionSet::OptionSet;
    static const ModifierMask shift;
    static const ModifierMask control;
    static const ModifierMask option;
    static const ModifierMask command;
    static const ModifierMask fn;
    static const ModifierMask capsLock;
    NIMBREL_CODING_FIELDS(rawValue)
};
inline constexpr ModifierMask ModifierMask::shift(0x0001);
inline constexpr ModifierMask ModifierMask::control(0x0002);
inline constexpr ModifierMask ModifierMask::option(0x0004);
inline constexpr ModifierMask ModifierMask::command(0x0008);
inline constexpr ModifierMask ModifierMask::fn(0x0010);
inline constexpr ModifierMask ModifierMask::capsLock(0x0020);

enum class PointerButton : std::uint8_t { left = 0, right = 1, middle = 2 };
constexpr bool isKnownCase(PointerButton b) {
    return static_cast<std::uint8_t>(b) <= 2;
}

enum class ScrollPhase : std::uint8_t {
    began = 0,
    changed = 1,
    ended = 2,
    cancelled = 3,
    mayBegin = 4
};
constexpr bool isKnownCase(ScrollPhase p) {
    return static_cast<std::uint8_t>(p) <= 4;
}

// The cases of InputMessage, named as on the wire; defined outside it so that each is complete
// before the variant asks whether it can be default-constructed.
namespace input_cases {
#define NIMBREL_INPUT_CASE(name, ...)  \
    NIMBREL_CODING_FIELDS(__VA_ARGS__) \
    bool operator==(const name&) const = default;

struct pointerAbsolute {
    float x = 0;  // fractions of the display, from its top-left corner
    float y = 0;
    std::uint16_t displayID = 0;  // 0: the injector's active display
    ButtonMask buttons;
    NIMBREL_INPUT_CASE(pointerAbsolute, x, y, displayID, buttons)
};
struct pointerRelative {
    float dx = 0;  // points
    float dy = 0;
    ButtonMask buttons;
    NIMBREL_INPUT_CASE(pointerRelative, dx, dy, buttons)
};
struct pointerButton {
    PointerButton button = PointerButton::left;
    bool down = false;
    ModifierMask modifiers;
    NIMBREL_INPUT_CASE(pointerButton, button, down, modifiers)
};
struct scroll {
    float dx = 0;  // pixels
    float dy = 0;
    ScrollPhase phase = ScrollPhase::began;
    bool momentum = false;
    NIMBREL_INPUT_CASE(scroll, dx, dy, phase, momentum)
};
struct key {
    std::uint16_t keyCode = 0;
    bool down = false;
    ModifierMask modifiers;
    NIMBREL_INPUT_CASE(key, keyCode, down, modifiers)
};
struct text {
    std::string characters;
    NIMBREL_INPUT_CASE(text, characters)
};
struct pencil {
    float x = 0;
    float y = 0;
    float pressure = 0;
    float altitude = 0;
    float azimuth = 0;
    NIMBREL_INPUT_CASE(pencil, x, y, pressure, altitude, azimuth)
};
struct resetModifiers {
    auto codingFields() const { return std::tuple<>(); }
    auto codingFields() { return std::tuple<>(); }
    bool operator==(const resetModifiers&) const = default;
};
#undef NIMBREL_INPUT_CASE
}  // namespace input_cases

// One message; the index of its case in Value is the tag.
struct InputMessage {
    using pointerAbsolute = input_cases::pointerAbsolute;
    using pointerRelative = input_cases::pointerRelative;
    using pointerButton = input_cases::pointerButton;
    using scroll = input_cases::scroll;
    using key = input_cases::key;
    using text = input_cases::text;
    using pencil = input_cases::pencil;
    using resetModifiers = input_cases::resetModifiers;

    using Value = std::variant<pointerAbsolute, pointerRelative, pointerButton, scroll, key, text,
                               pencil, resetModifiers>;
    Value value;

    InputMessage() = default;
    template <class Case>
    requires std::is_constructible_v<Value, Case&&> InputMessage(Case&& c)
        : value(std::forward<Case>(c)) {}  // NOLINT: a case is a message

    std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }

    void encode(BinaryWriter& w) const;
    static InputMessage decode(BinaryReader& r);

    bool operator==(const InputMessage&) const = default;
};

}  // namespace nimbrel::protocol

NIMBREL_OPTION_SET_HASH(nimbrel::protocol::ButtonMask)
NIMBREL_OPTION_SET_HASH(nimbrel::protocol::ModifierMask)
