#pragma once
// The receiver's half of video slicing: the slices of one frame put back together, lost data
// slices rebuilt from the parity slices.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "transport/reed_solomon.hpp"
#include "transport/video_slicer.hpp"

namespace nimbrel::transport {

class ReassemblyError : public std::exception {
  public:
    enum class Case : std::uint8_t {
        insufficientSlices,
        decodeFailed,
        emptyInput,
        frameIDMismatch
    };
    explicit ReassemblyError(Case c, int have = 0, int need = 0,
                             std::optional<RSError> underlying = std::nullopt,
                             std::string detail = {});
    const char* what() const noexcept override { return message_.c_str(); }

    Case kind;
    int have;  // insufficientSlices
    int need;
    // decodeFailed: the decoder's error; empty when the frame header itself cannot be right.
    std::optional<RSError> underlying;

  private:
    std::string message_;
};

namespace VideoSlicer {

using ReassemblyError = transport::ReassemblyError;

// The frame data, nothing for an empty list; throws ReassemblyError.
std::optional<core::Bytes> reassemble(const std::vector<VideoSlice>& slices);

}  // namespace VideoSlicer

}  // namespace nimbrel::transport
