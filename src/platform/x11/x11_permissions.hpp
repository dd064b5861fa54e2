#pragma once
// What stands for the capture and input grants on X11: the server answers a 1x1 image read of the
// root window (capture), and it offers the XTEST extension (input injection).
namespace nimbrel::platform::x11 {

// Both use a short-lived connection to $DISPLAY; false when there is no X server.
bool screenCapturePreflight();
bool inputInjectionTrusted();

}  // namespace nimbrel::platform::x11
