/*
 * Converts integers to and from byte order explicitly, so the results do not depend on the
 * machine. On top of the raw load and store functions, which check nothing, ByteReader tests the
 * length before each read and ByteWriter grows its buffer before each store. The reader borrows
 * its input and the writer owns its output.
 */
#pragma once
// Big-endian byte helpers: bounds-checked reading cursor and an appending writer.
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The caller must guarantee two readable bytes; 12 34 gives 0x1234.
inline std::uint16_t loadBE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
inline std::uint32_t loadBE32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
// The first four bytes form the high half.
inline std::uint64_t loadBE64(const std::uint8_t* p) {
    return (std::uint64_t{loadBE32(p)} << 32) | loadBE32(p + 4);
}
inline void storeBE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void storeBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void storeBE64(std::uint8_t* p, std::uint64_t v) {
    storeBE32(p, static_cast<std::uint32_t>(v >> 32));
    storeBE32(p + 4, static_cast<std::uint32_t>(v));
}
// The lowest byte goes first: the value 1 is stored as 01 followed by seven zero bytes.
inline void storeLE64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Runs from the last byte down, so that p[0] ends up in the lowest eight bits.
inline std::uint64_t loadLE64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Thrown by ByteReader when a read needs more bytes than are left.
class ByteUnderflow : public std::runtime_error {
  public:
    ByteUnderflow() : std::runtime_error("read past the end of the input") {}
};

// Holds a view, not a copy: the input must outlive the reader and every span it hands out.
class ByteReader {
  public:
    explicit ByteReader(ByteSpan data) : data_(data) {}

    std::size_t offset() const { return offset_; }
    std::size_t remaining() const { return data_.size() - offset_; }
    bool atEnd() const { return offset_ == data_.size(); }

    std::uint8_t u8() { return *take(1); }
    std::uint16_t u16() { return loadBE16(take(2)); }
    std::uint32_t u32() { return loadBE32(take(4)); }
    std::uint64_t u64() { return loadBE64(take(8)); }
    // The result points into the input. If n is too large, this throws and the offset stays where
    // it was.
    ByteSpan bytes(std::size_t n) { return {take(n), n}; }
    ByteSpan rest() { return bytes(remaining()); }
    void skip(std::size_t n) { take(n); }

  private:
    // Every read goes through here, so this one check covers them all. Comparing n with what is
    // left, rather than adding it to the offset, cannot overflow even for a huge length taken from
    // the input.
    const std::uint8_t* take(std::size_t n) {
        if (n > remaining()) throw ByteUnderflow();
        const std::uint8_t* p = data_.data() + offset_;
        offset_ += n;
        return p;
    }
    ByteSpan data_;
    std::size_t offset_ = 0;
};

class ByteWriter {
  public:
    ByteWriter() = default;
    explicit ByteWriter(Bytes initial) : buf_(std::move(initial)) {}

    void reserve(std::size_t n) { buf_.reserve(n); }
    void u8(std::uint8_t v) { buf_.push_back(v); }
    // The argument order is fine for storing because grow() has finished before storeBE16 writes
    // through its pointer.
    void u16(std::uint16_t v) { storeBE16(grow(2), v); }
    void u32(std::uint32_t v) { storeBE32(grow(4), v); }
    void u64(std::uint64_t v) { storeBE64(grow(8), v); }
    void bytes(ByteSpan b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    void bytes(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
    // Overwrites two bytes already written, for instance a length known only later. The range is
    // not checked: at + 2 must not exceed size().
    void patchU16(std::size_t at, std::uint16_t v) { storeBE16(buf_.data() + at, v); }

    std::size_t size() const { return buf_.size(); }
    const Bytes& data() const { return buf_; }
    // Moves the buffer out without a copy; the writer should not be read afterwards as if it still
    // held the data.
    Bytes take() { return std::move(buf_); }

  private:
    // Returns the start of the n new bytes. The pointer is good only until the next append, which
    // may reallocate the buffer.
    std::uint8_t* grow(std::size_t n) {
        buf_.resize(buf_.size() + n);
        return buf_.data() + buf_.size() - n;
    }
    Bytes buf_;
};

std::string toHex(ByteSpan bytes);  // lowercase
// Accepts upper or lower case; false (and `out` untouched) on odd length or a non-hex digit.
bool fromHex(std::string_view hex, Bytes& out);

// Strict UTF-8 throughout: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncation.
// The length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), its code point in
// `codePoint` when asked; 0 when no well-formed sequence starts there.
std::size_t utf8SequenceAt(ByteSpan s, std::size_t i, char32_t* codePoint = nullptr);
// Views the characters as unsigned bytes, since a plain char may be negative and would fail the
// range tests.
inline std::size_t utf8SequenceAt(std::string_view s, std::size_t i,
                                  char32_t* codePoint = nullptr) {
    return utf8SequenceAt(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), i,
                          codePoint);
}
bool isValidUTF8(ByteSpan bytes);
inline bool isValidUTF8(std::string_view s) {
    return isValidUTF8(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace nimbrel::core
