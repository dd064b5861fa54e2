/*
 * Converts encoder output between two framings of H.264 and HEVC: Annex B, where start codes
 * separate the NAL units, and units that each carry a four-byte length. splitAnnexB does the
 * cutting for both parameterSetsFromExtradata, which keeps only the parameter sets, and
 * toLengthPrefixed, which leaves them out of the frame data. toAnnexB joins the two results again
 * into one start-code stream. The functions share no state, but the same codec must be given
 * throughout, since the unit headers differ.
 */
#include "hostkit/media/nal_units.hpp"

#include <algorithm>

namespace nimbrel::hostkit::media {

// The returned spans point into `s`, so its buffer must outlive them. Bytes before the first start
// code are dropped, and input without one gives an empty list.
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> s) {
    std::vector<std::span<const std::uint8_t>> out;
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t start = n;  // start of the current unit's payload
    // Written as a sum because `n - 2` would wrap around for inputs shorter than two bytes.
    while (i + 2 < n) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start < n) {
                std::size_t end = i;
                while (end > start && s[end - 1] == 0) --end;  // trailing zero of a 4-byte code
                if (end > start) out.push_back(s.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < n) out.push_back(s.subspan(start));
    return out;
}

int nalType(VideoCodec codec, std::span<const std::uint8_t> nal) {
    if (nal.empty()) return -1;
    // The type sits in different header bits: HEVC 0x40 gives 32, H.264 0x67 gives 7.
    return codec == VideoCodec::hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

bool isParameterSet(VideoCodec codec, std::span<const std::uint8_t> nal) {
    const int t = nalType(codec, nal);
    return codec == VideoCodec::hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
}

namespace {
bool isDelimiter(VideoCodec codec, std::span<const std::uint8_t> nal) {
    return nalType(codec, nal) == (codec == VideoCodec::hevc ? 35 : 9);
}

// SEI whose first message is user data unregistered (payload type 5): x264 and x265 put their
// version and settings there.
bool isEncoderInfoSei(VideoCodec codec, std::span<const std::uint8_t> nal) {
    const int t = nalType(codec, nal);
    const std::size_t header = codec == VideoCodec::hevc ? 2 : 1;
    const bool sei = codec == VideoCodec::hevc ? (t == 39 || t == 40) : t == 6;
    if (!sei || nal.size() <= header) return false;
    std::size_t i = header;
    int payloadType = 0;
    // An SEI payload type is a run of 0xFF bytes worth 255 each plus a final byte, so FF 05 means
    // 260, not 5.
    while (i < nal.size() && nal[i] == 0xFF) {
        payloadType += 255;
        ++i;
    }
    if (i >= nal.size()) return false;
    payloadType += nal[i];
    return payloadType == 5;
}

int parameterSetRank(VideoCodec codec, std::span<const std::uint8_t> nal) {
    const int t = nalType(codec, nal);
    return codec == VideoCodec::hevc ? t - 32 : t - 7;
}
}  // namespace

std::vector<std::vector<std::uint8_t>> parameterSetsFromExtradata(
    VideoCodec codec, std::span<const std::uint8_t> extradata) {
    std::vector<std::span<const std::uint8_t>> sets;
    for (auto nal : splitAnnexB(extradata))
        if (isParameterSet(codec, nal)) sets.push_back(nal);
    // Puts each set after those it refers to; stable, so several of one type keep their order.
    std::stable_sort(sets.begin(), sets.end(), [codec](auto a, auto b) {
        return parameterSetRank(codec, a) < parameterSetRank(codec, b);
    });
    std::vector<std::vector<std::uint8_t>> out;
    for (auto s : sets) out.emplace_back(s.begin(), s.end());
    return out;
}

std::vector<std::uint8_t> toLengthPrefixed(VideoCodec codec, std::span<const std::uint8_t> annexB) {
    std::vector<std::uint8_t> out;
    out.reserve(annexB.size() + 16);
    for (auto nal : splitAnnexB(annexB)) {
        if (isDelimiter(codec, nal) || isEncoderInfoSei(codec, nal) || isParameterSet(codec, nal))
            continue;
        // Big-endian, header included: a unit of 300 bytes is preceded by 00 00 01 2C.
        const auto len = static_cast<std::uint32_t>(nal.size());
        out.push_back(static_cast<std::uint8_t>(len >> 24));
        out.push_back(static_cast<std::uint8_t>(len >> 16));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

std::vector<std::uint8_t> toAnnexB(const std::vector<std::vector<std::uint8_t>>& parameterSets,
                                   std::span<const std::uint8_t> data) {
    static const std::uint8_t kStart[4] = {0, 0, 0, 1};
    std::vector<std::uint8_t> out;
    for (const auto& ps : parameterSets) {
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), ps.begin(), ps.end());
    }
    std::size_t i = 0;
    while (i < data.size()) {
        // A truncated length discards everything, parameter sets included; empty `data` instead
        // returns the parameter sets alone.
        if (data.size() - i < 4) return {};
        const std::size_t len = (std::size_t(data[i]) << 24) | (std::size_t(data[i + 1]) << 16) |
                                (std::size_t(data[i + 2]) << 8) | std::size_t(data[i + 3]);
        i += 4;
        // Compared with what remains, as `i + len` could overflow where size_t has 32 bits.
        if (len > data.size() - i) return {};
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
    }
    return out;
}

}  // namespace nimbrel::hostkit::media
