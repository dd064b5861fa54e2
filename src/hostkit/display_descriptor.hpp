#pragma once
// The host's view of one capturable display, and the lister that produces them.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostkit/geometry.hpp"

namespace nimbrel::hostkit {

struct DisplayDescriptor {
    std::uint32_t id = 0;
    Size pixelSize;
    Size logicalSize;
    double scaleFactor = 1.0;
    bool isBuiltin = false;
    bool isHeadlessFallback = false;
    std::string name;
    bool operator==(const DisplayDescriptor&) const = default;
};

// What a client would like to be given; accepted by prepare() and not otherwise read.
struct ClientDisplayProfile {
    Size preferredPixelSize;
    double scaleFactor = 1.0;
    bool operator==(const ClientDisplayProfile&) const = default;
};

class DisplaySourceError : public std::runtime_error {
  public:
    enum class Case { noDisplaysAvailable, permissionDenied };
    explicit DisplaySourceError(Case c)
        : std::runtime_error(c == Case::noDisplaysAvailable ? "noDisplaysAvailable"
                                                            : "permissionDenied"),
          kind(c) {}
    Case kind;
};

// Lists the displays that can be captured now; throws when the display server cannot be asked.
class DisplayEnumerating {
  public:
    virtual ~DisplayEnumerating() = default;
    virtual std::vector<DisplayDescriptor> currentDisplays() = 0;
};

}  // namespace nimbrel::hostkit
