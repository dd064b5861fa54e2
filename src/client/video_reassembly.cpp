/*
 * Rebuilds one video frame from the slices that arrived. Data slices are placed by index, and if
 * all are there their payloads are simply joined. Otherwise parity slices fill the gaps up to the
 * number Reed-Solomon needs, and the recovered rows are joined with the received ones. Input that
 * can't give a frame ends in a ReassemblyError, except an empty list, which gives nullopt.
 */
#include "client/video_reassembly.hpp"

#include <algorithm>
#include <array>

namespace nimbrel::transport {

namespace {
// Only the insufficientSlices text uses the two counts; the constructor calls this when no detail
// text was given.
std::string reassemblyErrorText(ReassemblyError::Case c, int have, int need) {
    switch (c) {
        case ReassemblyError::Case::insufficientSlices:
            return "insufficient slices: have " + std::to_string(have) + ", need " +
                   std::to_string(need);
        case ReassemblyError::Case::decodeFailed:
            return "parity decoding failed";
        case ReassemblyError::Case::emptyInput:
            return "no slices";
        case ReassemblyError::Case::frameIDMismatch:
            return "slices of different frames";
    }
    return "reassembly error";
}
}  // namespace

ReassemblyError::ReassemblyError(Case c, int have, int need, std::optional<RSError> underlying,
                                 std::string detail)
    : kind(c),
      have(have),
      need(need),
      underlying(std::move(underlying)),
      message_(detail.empty() ? reassemblyErrorText(c, have, need) : std::move(detail)) {}

namespace VideoSlicer {

std::optional<core::Bytes> reassemble(const std::vector<VideoSlice>& slices) {
    if (slices.empty()) return std::nullopt;
    const FrameHeader& first = slices.front().frameHeader;
    for (const auto& v : slices)
        if (v.frameHeader.frameID != first.frameID)
            throw ReassemblyError(ReassemblyError::Case::frameIDMismatch);
    const int k = first.dataSliceCount;
    const int m = first.paritySliceCount;
    const std::size_t length = first.frameDataLength;
    // A header the sender cannot have written is refused before any table lookup.
    if (m > 0 && (k == 0 || k + m > 255))
        throw ReassemblyError(ReassemblyError::Case::decodeFailed, 0, 0, std::nullopt,
                              "frame header cannot be right");
    // A cheap first test that still counts duplicates and parity, so the distinct slices are
    // counted again below.
    if (static_cast<int>(slices.size()) < k)
        throw ReassemblyError(ReassemblyError::Case::insufficientSlices,
                              static_cast<int>(slices.size()), k);

    std::vector<const VideoSlice*> data(k, nullptr);
    int haveData = 0;
    for (const auto& v : slices) {
        // The range test must come before the slot lookup, as data has only k entries. A repeated
        // index replaces the earlier slice but counts once: with k = 3, indexes 0, 0, 2 pass the
        // size test yet give haveData = 2.
        if (v.sliceHeader.isParity || v.sliceHeader.sliceIndex >= k) continue;
        auto& slot = data[v.sliceHeader.sliceIndex];
        if (!slot) ++haveData;
        slot = &v;
    }
    // Cuts the joined payloads at the frame length, which drops padding in the last slice: for
    // length 2500 and three payloads of 1000 it takes 1000, 1000 and 500.
    auto join = [&](auto payloadOf) {
        core::Bytes out;
        out.reserve(length);
        for (int i = 0; i < k && out.size() < length; ++i) {
            const core::Bytes& p = payloadOf(i);
            const std::size_t take = std::min(p.size(), length - out.size());
            out.insert(out.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(take));
        }
        return out;
    };
    if (haveData == k) return join([&](int i) -> const core::Bytes& { return data[i]->payload; });
    if (m == 0) throw ReassemblyError(ReassemblyError::Case::insufficientSlices, haveData, k);

    if (length > maxFrameDataLength)
        throw ReassemblyError(ReassemblyError::Case::decodeFailed, 0, 0, std::nullopt,
                              "frame header cannot be right");

    // k distinct indexes, data slices first, then parity slices in arrival order; indexes
    // outside the frame's k + m rows are not part of it.
    std::vector<SliceView> chosen;
    chosen.reserve(k);
    // With k = 4 and m = 2, data slices 0, 1, 3 and parity slice 5 give the chosen indexes 0, 1,
    // 3, 5.
    for (int i = 0; i < k; ++i)
        if (data[i]) chosen.push_back({i, data[i]->payload});
    std::array<bool, 255> used{};
    for (const auto& v : slices) {
        if (static_cast<int>(chosen.size()) == k) break;
        const int idx = v.sliceHeader.sliceIndex;
        // Parity indexes run from k to k + m - 1. The bounds are tested before used[idx], and as k
        // + m is at most 255 here, the array is large enough.
        if (!v.sliceHeader.isParity || idx < k || idx >= k + m || used[idx]) continue;
        used[idx] = true;
        chosen.push_back({idx, v.payload});
    }
    if (static_cast<int>(chosen.size()) < k)
        throw ReassemblyError(ReassemblyError::Case::insufficientSlices,
                              static_cast<int>(chosen.size()), k);
    std::vector<ReceivedSlice> recovered;
    try {
        recovered = ReedSolomon(k, m).recover(chosen);
    } catch (const RSError& e) {
        throw ReassemblyError(ReassemblyError::Case::decodeFailed, 0, 0, e);
    }
    // The rows point into `slices` and `recovered` without copying, so both must live until join
    // has built its output.
    std::vector<const core::Bytes*> rows(k);
    for (int i = 0; i < k; ++i) rows[i] = data[i] ? &data[i]->payload : nullptr;
    for (const auto& r : recovered) rows[r.index] = &r.data;
    return join([&](int i) -> const core::Bytes& { return *rows[i]; });
}

}  // namespace VideoSlicer

}  // namespace nimbrel::transport
