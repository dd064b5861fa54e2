// Receive-side framing on hostile input: envelope and audio packet parsing, and reassembly of a
// frame whose slices the input drops, reorders and tampers with. Nothing may crash; reassembly
// either fails with its own error or, when no slice was tampered with, returns the frame.
#include <algorithm>
#include <cstdlib>

#include "client/video_reassembly.hpp"
#include "transport/audio_packet.hpp"
#include "transport/video_frame_envelope.hpp"
#include "transport/video_slicer.hpp"

using namespace nimbrel::transport;
using nimbrel::core::Bytes;
using nimbrel::core::ByteSpan;

namespace {

void checkParsers(ByteSpan in) {
    if (auto e = VideoFrameEnvelope::parse(in)) {
        if (VideoFrameEnvelope::parse(e->encode()) != e) std::abort();
    }
    if (auto a = AudioPacket::parse(in)) {
        const Bytes back = a->encode();
        if (!std::equal(back.begin(), back.end(), in.begin())) std::abort();
    }
    if (auto v = VideoSlice::parse(in)) {
        const Bytes back = v->wireBytes();
        if (back.size() != in.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan in(data, size);
    checkParsers(in);
    if (size < 4) return 0;

    // Frame: up to 20 slices' worth of the input's bytes; parity from the second byte.
    const std::size_t frameLen = 1 + (std::size_t{data[0]} * 97) % (20 * 1134);
    const int parity = data[1] % 8;
    Bytes frame(frameLen);
    for (std::size_t i = 0; i < frameLen; ++i) frame[i] = data[(i * 31) % size];
    auto slices = VideoSlicer::encode(frame, 77, 1, true, 5, 6, parity);

    // The rest of the input is a list of edits: drop, duplicate, move, or tamper with a slice.
    bool tampered = false;
    for (std::size_t p = 2; p + 1 < size && !slices.empty(); p += 2) {
        const std::size_t at = data[p + 1] % slices.size();
        switch (data[p] % 8) {
            case 0:
                slices.erase(slices.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 1:
                slices.push_back(slices[at]);
                break;
            case 2:
                std::rotate(slices.begin(), slices.begin() + static_cast<std::ptrdiff_t>(at),
                            slices.end());
                break;
            case 3:
                slices[at].sliceHeader.sliceIndex = static_cast<std::uint16_t>(data[p + 1] * 3);
                tampered = true;
                break;
            case 4:
                slices[at].sliceHeader.isParity = !slices[at].sliceHeader.isParity;
                tampered = true;
                break;
            case 5:
                slices[at].frameHeader.paritySliceCount = data[p + 1];
                tampered = true;
                break;
            case 6:
                if (!slices[at].payload.empty()) slices[at].payload.pop_back();
                tampered = true;
                break;
            case 7:
                slices[at].frameHeader.dataSliceCount = data[p + 1];
                tampered = true;
                break;
        }
    }
    try {
        auto out = VideoSlicer::reassemble(slices);
        if (!tampered && out && *out != frame) std::abort();
        if (out && out->size() > slices.front().frameHeader.frameDataLength) std::abort();
    } catch (const ReassemblyError&) {
    }
    // Each slice's wire form parses back to itself when it has a payload.
    for (const auto& v : slices) {
        if (v.payload.empty()) continue;
        if (VideoSlice::parse(v.wireBytes()) != v) std::abort();
    }
    return 0;
}
