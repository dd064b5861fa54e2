#pragma once
// The command-line diagnoses that end the process with an exit status.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "hostkit/geometry.hpp"
#include "hostkit/input_injector.hpp"

namespace nimbrel::hostapp {

// What the diagnoses read and move on this machine; the program's composition root gives the
// real ones.
struct DiagnosisServices {
    struct Display {
        std::uint32_t id = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    struct ScreenImage {
        std::optional<std::string> error;  // the request failed
        int width = 0;                     // 0: no image came back
        int height = 0;
    };
    // The capturable displays in the display service's order; throws when it cannot list them.
    std::function<std::vector<Display>()> displays;
    // One image of the given rectangle of the screen.
    std::function<ScreenImage(int x, int y, int width, int height)> grabScreen;
    std::function<bool()> screenCapturePreflight;
    std::function<bool()> inputInjectionTrusted;
    std::function<std::optional<hostkit::Point>()> pointerLocation;
    std::function<void(int x, int y)> warpPointer;
    std::function<std::shared_ptr<hostkit::InputBackend>()> inputBackend;
    // What the self-tests time themselves and the injector's pacing on.
    std::shared_ptr<core::Clock> clock;
};

// "--identity-check": 0 when the copy can hold a capture grant, else 1.
int runIdentityCheck(const DiagnosisServices& services);
// "--capture-self-test": 0 pass, 1 capture error, 2 no display, 3 no image, 4 time-out.
int runCaptureSelfTest(const DiagnosisServices& services);
// "--pointer-self-test": always 0; the file tells what moved.
int runPointerSelfTest(const DiagnosisServices& services);

}  // namespace nimbrel::hostapp
