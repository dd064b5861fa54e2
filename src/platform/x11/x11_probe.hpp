#pragma once
// Small one-shot X requests for the self-tests: where the pointer is, moving it, and reading one
// image of a root-window rectangle.
#include <optional>
#include <string>

namespace nimbrel::platform::x11 {

struct PointerLocation {
    double x = 0;
    double y = 0;
};
std::optional<PointerLocation> pointerLocation();
bool warpPointer(int x, int y);

struct ImageResult {
    std::optional<std::string> error;  // the request failed
    int width = 0;                     // 0: no image came back
    int height = 0;
};
ImageResult grabRootImage(int x, int y, int width, int height);

}  // namespace nimbrel::platform::x11
