#pragma once
// Shared form of the control and input messages: one sequence holding the tag (the case index)
// and then each payload field as one item. Case types list their payload fields, in wire order,
// with NIMBREL_CODING_FIELDS. The 16-bit item count is written but never compared on reading.
#include <array>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/binary_coder.hpp"

namespace nimbrel::protocol::detail {

template <class Variant>
void encodeTagged(BinaryWriter& w, const Variant& value) {
    auto seq = w.beginSequence();
    seq.add(static_cast<std::uint8_t>(value.index()));
    std::visit(
        [&](const auto& c) {
            std::apply([&](const auto&... field) { (seq.add(field), ...); }, c.codingFields());
        },
        value);
}

template <class Variant, std::size_t I>
Variant decodeCase(BinaryReader::Sequence& seq) {
    std::variant_alternative_t<I, Variant> c{};
    std::apply(
        [&](auto&... field) {
            ((field = seq.template next<std::remove_cvref_t<decltype(field)>>()), ...);
        },
        c.codingFields());
    return Variant(std::in_place_index<I>, std::move(c));
}

// Reads one message; a tag with no case, and an enumeration byte inside the payload that names
// no case, both fail as unknownDiscriminant carrying the message's tag.
template <class Variant>
Variant decodeTagged(BinaryReader& r) {
    auto seq = r.beginSequence();
    const std::uint8_t tag = seq.next<std::uint8_t>();
    constexpr std::size_t n = std::variant_size_v<Variant>;
    if (tag >= n) throw BinaryDecoderError::unknownDiscriminant(tag);
    using Fn = Variant (*)(BinaryReader::Sequence&);
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Fn, n>{&decodeCase<Variant, I>...};
    }
    (std::make_index_sequence<n>{});
    try {
        return table[tag](seq);
    } catch (const BinaryDecoderError& e) {
        if (e.kind == BinaryDecoderError::Case::invalidRawValue)
            throw BinaryDecoderError::unknownDiscriminant(tag);
        throw;
    }
}

}  // namespace nimbrel::protocol::detail
