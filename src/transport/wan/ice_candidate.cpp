/*
 * Converts candidates to and from colon-separated text and JSON, and forms the ordered list of
 * pairs to check. Both decoders look the type name up through candidateTypeFromRaw, which compares
 * against rawValue, so the encoders and decoders share one set of names. Input that fails a
 * decoding step gives an empty optional, so malformed text from a peer does not raise a parse
 * error.
 */
#include "transport/wan/ice_candidate.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace nimbrel::transport::wan {

using Type = ICECandidate::CandidateType;

std::string_view rawValue(Type t) {
    switch (t) {
        case Type::host:
            return "host";
        case Type::srflx:
            return "srflx";
        case Type::relay:
            return "relay";
    }
    return {};
}

std::optional<Type> candidateTypeFromRaw(std::string_view raw) {
    // The search runs over this list, so a new type must be added here as well as in rawValue;
    // otherwise it would encode but never decode.
    for (Type t : {Type::host, Type::srflx, Type::relay}) {
        if (rawValue(t) == raw) return t;
    }
    return std::nullopt;
}

std::string ICECandidate::wireEncoded() const {
    std::string s(rawValue(type));
    s.append(":").append(host).append(":").append(std::to_string(port));
    return s;
}

namespace {

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parsePort(std::string_view s) {
    // from_chars accepts a leading minus but not a plus. A plus is therefore cut from both views,
    // a minus only from the one whose digits are checked: "+80" gives 80, "-5" gives -5, and "+-5"
    // is refused.
    std::string_view digits = s;
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        digits = s;
    } else if (!s.empty() && s.front() == '-') {
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<ICECandidate> ICECandidate::decode(std::string_view text) {
    // Colons end pieces and empty pieces do not count; once two pieces are ended, the rest of the
    // text, colons included, is the third.
    std::vector<std::string_view> pieces;
    // start marks the beginning of the open piece. "host::5000" yields only "host" and "5000" and
    // is refused, while "host:a:1:2" yields "1:2" as its third piece, which parsePort refuses.
    std::size_t start = 0;
    std::size_t i = 0;
    for (; i < text.size() && pieces.size() < 2; ++i) {
        if (text[i] != ':') continue;
        if (i > start) pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    if (pieces.size() != 3) return std::nullopt;

    auto type = candidateTypeFromRaw(pieces[0]);
    if (!type) return std::nullopt;
    auto port = parsePort(pieces[2]);
    if (!port) return std::nullopt;
    return ICECandidate{*type, std::string(pieces[1]), *port};
}

std::string ICECandidate::toJSON() const {
    nlohmann::json j = {{"type", rawValue(type)}, {"host", host}, {"port", port}};
    return j.dump();
}

std::optional<ICECandidate> ICECandidate::fromJSON(std::string_view json) {
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next test covers both cases.
    nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto t = j.find("type");
    auto h = j.find("host");
    auto p = j.find("port");
    if (t == j.end() || h == j.end() || p == j.end()) return std::nullopt;
    if (!t->is_string() || !h->is_string() || !p->is_number_integer()) return std::nullopt;
    auto type = candidateTypeFromRaw(t->get<std::string>());
    if (!type) return std::nullopt;
    // The parser stores non-negative integers as unsigned; without this test 9223372036854775808
    // would turn negative in the conversion below.
    if (p->is_number_unsigned() && p->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return ICECandidate{*type, h->get<std::string>(), p->get<std::int64_t>()};
}

std::vector<CandidatePair> formCandidatePairs(const std::vector<ICECandidate>& local,
                                              const std::vector<ICECandidate>& remote) {
    std::vector<CandidatePair> pairs;
    for (const auto& l : local) {
        if (l.type == Type::relay) continue;
        for (const auto& r : remote) {
            if (r.type == Type::relay) continue;
            pairs.push_back({l, r});
        }
    }
    // A pair ranks by its weaker side: host with host comes first, while host with srflx and srflx
    // with srflx tie at 0x64FFFFFF. The sort must be stable to keep tied pairs in formation order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const CandidatePair& a, const CandidatePair& b) {
                         return std::min(a.local.priority(), a.remote.priority()) >
                                std::min(b.local.priority(), b.remote.priority());
                     });
    return pairs;
}

const char* ICEError::what() const noexcept {
    // String literals need no allocation and outlive the exception, as a noexcept what() requires.
    switch (kind) {
        case Case::gatherFailed:
            return "gatherFailed";
        case Case::noWorkingPair:
            return "noWorkingPair";
        case Case::relayUnavailable:
            return "relayUnavailable";
    }
    return "ICEError";
}

}  // namespace nimbrel::transport::wan
