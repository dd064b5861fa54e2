#pragma once
// One input event as the injector makes it, before a backend turns it into X input. The type
// numbers follow the event kinds the client's platform uses, so recorded events read like the
// originals.
#include <cstdint>
#include <optional>
#include <string>

#include "hostkit/geometry.hpp"
#include "protocol/input_message.hpp"

namespace nimbrel::hostkit {

enum class SyntheticEventType : std::uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
};

struct SyntheticEvent {
    SyntheticEventType type = SyntheticEventType::mouseMoved;
    Point location;       // global desktop position, top-left origin
    int mouseButton = 0;  // 0 left, 1 right, 2 middle
    double deltaX = 0;    // relative motion as received
    double deltaY = 0;
    std::int32_t wheel1 = 0;       // vertical scroll, pixels, positive = up
    std::int32_t wheel2 = 0;       // horizontal scroll, pixels, positive = left
    std::uint16_t keyCode = 0;     // the client's virtual key code
    std::u16string unicode;        // typed text: the UTF-16 code units of one scalar
    protocol::ModifierMask flags;  // modifiers the event is to carry

    bool operator==(const SyntheticEvent&) const = default;
};

// Where injected events go and what the injector needs to know about the desktop.
class InputBackend {
  public:
    virtual ~InputBackend() = default;
    virtual void postEvent(const SyntheticEvent& event) = 0;
    // The display's rectangle on the desktop; nothing for an unknown display. A 16-bit id also
    // matches a display whose id has those low 16 bits (the form sessions carry).
    virtual std::optional<Rect> displayBounds(std::uint32_t displayID) = 0;
    virtual std::optional<Point> pointerLocation() = 0;
    // Whether events can be injected at all (X: the XTEST extension is present).
    virtual bool isTrusted() = 0;
    // Undo temporary changes (keymap bindings) and let go of anything still pressed.
    virtual void sessionEnded() {}
    // The characters of a piece of text about to be typed, one event pair each: a backend that
    // must change its keymap for some of them can do so once for the whole piece.
    virtual void prepareText(const std::u32string& scalars) { (void)scalars; }
};

}  // namespace nimbrel::hostkit
