#pragma once
// The ICE vocabulary: candidates and their text form, candidate pairs in check order, the
// negotiated path and the agent's errors.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_stream.hpp"
#include "core/bytes.hpp"
#include "core/constants.hpp"

namespace nimbrel::transport::wan {

struct ICECandidate {
    enum class CandidateType : std::uint8_t { host, srflx, relay };

    CandidateType type = CandidateType::host;
    std::string host;       // dotted-quad IPv4 for the candidates we make; any text when decoded
    std::int64_t port = 0;  // 0...65535 for the candidates we make; decoded ones may lie outside

    bool operator==(const ICECandidate&) const = default;

    static constexpr std::uint32_t priorityOf(CandidateType t) {
        switch (t) {
            case CandidateType::host:
                return 0x7EFFFFFF;
            case CandidateType::srflx:
                return 0x64FFFFFF;
            case CandidateType::relay:
                return 0x00FFFFFF;
        }
        return 0;
    }
    std::uint32_t priority() const { return priorityOf(type); }

    // "type:host:port", the form the relay carries.
    std::string wireEncoded() const;
    // The inverse of wireEncoded; none for a text that is not a candidate.
    static std::optional<ICECandidate> decode(std::string_view text);

    // {"type":..., "host":..., "port":...}; fromJSON needs all three with these JSON types.
    std::string toJSON() const;
    static std::optional<ICECandidate> fromJSON(std::string_view json);
};

std::string_view rawValue(ICECandidate::CandidateType t);
std::optional<ICECandidate::CandidateType> candidateTypeFromRaw(std::string_view raw);

struct CandidatePair {
    ICECandidate local;
    ICECandidate remote;
    bool operator==(const CandidatePair&) const = default;
};

// Every non-relayed local candidate with every non-relayed remote one, locals outer, ordered by
// the smaller priority of the two, largest first; equal keys keep their formation order.
std::vector<CandidatePair> formCandidatePairs(const std::vector<ICECandidate>& local,
                                              const std::vector<ICECandidate>& remote);

// A negotiated datagram path to the peer.
struct ICEPath {
    core::PathType pathType = core::PathType::direct;
    // Sends one datagram to the peer; callable from any thread; never reports failure.
    std::function<void(core::ByteSpan)> transmit;
    // The peer's application (non-STUN) datagrams, in arrival order; ends when the agent closes.
    core::AsyncStream<core::Bytes> receive;
};

class ICEError : public std::exception {
  public:
    enum class Case : std::uint8_t { gatherFailed, noWorkingPair, relayUnavailable };
    explicit ICEError(Case c) : kind(c) {}
    const char* what() const noexcept override;
    bool operator==(const ICEError& o) const { return kind == o.kind; }
    Case kind;
};

}  // namespace nimbrel::transport::wan
