#pragma once
// Positional binary serialisation of session messages: big-endian integers, one-byte booleans,
// optional values as a 0x00/0x01 marker, strings and sequences with a 16-bit count, record fields
// in declaration order with no keys. Nothing names a field, a type or a length of the whole.
//
// A type becomes serialisable by one of:
//   - NIMBREL_CODING_FIELDS(a, b, c) inside a record (default record form, fields in order);
//   - members `void encode(BinaryWriter&) const` and `static T decode(BinaryReader&)`;
//   - for an enumeration, a free `constexpr bool isKnownCase(E)` next to it (raw value form);
//   - a specialisation of BinaryCoding<T>.
#include <bit>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/bytes.hpp"
#include "core/constants.hpp"

namespace nimbrel::protocol {

class BinaryEncoderError : public std::exception {
  public:
    enum class Case : std::uint8_t { stringTooLong, arrayTooLong, valueNotEncodable };
    explicit BinaryEncoderError(Case c) : kind(c) {}
    const char* what() const noexcept override;
    bool operator==(const BinaryEncoderError& o) const { return kind == o.kind; }
    Case kind;
};

class BinaryDecoderError : public std::exception {
  public:
    enum class Case : std::uint8_t {
        unknownDiscriminant,    // carries the message tag
        invalidBoolByte,        // carries the byte
        invalidOptionalMarker,  // carries the byte
        prematureEnd,
        invalidUTF8,
        invalidRawValue,  // a raw-valued enumeration met a value with no case
    };
    explicit BinaryDecoderError(Case c, std::uint8_t b = 0) : kind(c), byte(b) {}
    static BinaryDecoderError unknownDiscriminant(std::uint8_t tag) {
        return BinaryDecoderError(Case::unknownDiscriminant, tag);
    }
    const char* what() const noexcept override;
    bool operator==(const BinaryDecoderError& o) const { return kind == o.kind && byte == o.byte; }
    Case kind;
    std::uint8_t byte;
};

template <class T, class = void>
struct BinaryCoding;  // specialised below or by the types themselves

class BinaryWriter;
class BinaryReader;

class BinaryWriter {
  public:
    std::vector<std::uint8_t> buffer;

    template <class T>
    void encode(const T& value) {
        BinaryCoding<T>::encode(*this, value);
    }

    void writeU8(std::uint8_t v) { buffer.push_back(v); }
    void writeUInt16(std::uint16_t v) {
        buffer.push_back(static_cast<std::uint8_t>(v >> 8));
        buffer.push_back(static_cast<std::uint8_t>(v));
    }
    void writeUInt32(std::uint32_t v) {
        writeUInt16(static_cast<std::uint16_t>(v >> 16));
        writeUInt16(static_cast<std::uint16_t>(v));
    }
    // High half first.
    void writeUInt64(std::uint64_t v) {
        writeUInt32(static_cast<std::uint32_t>(v >> 32));
        writeUInt32(static_cast<std::uint32_t>(v));
    }
    void writeBool(bool v) { buffer.push_back(v ? 1 : 0); }
    void writeNil() { buffer.push_back(0); }
    void writeString(std::string_view s);
    void writeRaw(core::ByteSpan b) { buffer.insert(buffer.end(), b.begin(), b.end()); }

    // A sequence: 16-bit count patched in place after every element.
    class Sequence {
      public:
        template <class T>
        void add(const T& value) {
            writer_.encode(value);
            tick();
        }
        void addNil() {
            writer_.writeNil();
            tick();
        }
        // Counts one element after its bytes were written by hand.
        void tick();
        std::uint16_t count() const { return count_; }

      private:
        friend class BinaryWriter;
        Sequence(BinaryWriter& w, std::size_t at) : writer_(w), countOffset_(at) {}
        BinaryWriter& writer_;
        std::uint16_t count_ = 0;
        std::size_t countOffset_;
    };

    Sequence beginSequence() {
        std::size_t at = buffer.size();
        writeUInt16(0);
        return Sequence(*this, at);
    }
};

class BinaryReader {
  public:
    explicit BinaryReader(core::ByteSpan input) : buffer_(input) {}

    template <class T>
    T decode() {
        return BinaryCoding<T>::decode(*this);
    }

    std::size_t offset() const { return offset_; }
    std::size_t remaining() const { return buffer_.size() - offset_; }

    std::uint8_t readU8() { return *take(1); }
    std::uint16_t readUInt16() { return core::loadBE16(take(2)); }
    std::uint32_t readUInt32() { return core::loadBE32(take(4)); }
    std::uint64_t readUInt64() {
        std::uint64_t hi = readUInt32();
        return (hi << 32) | readUInt32();
    }
    bool readBool();
    bool readOptionalMarker();  // true when a value follows
    std::string readString();
    core::ByteSpan readRaw(std::size_t n) { return {take(n), n}; }

    class Sequence {
      public:
        std::uint16_t count() const { return count_; }
        std::uint16_t currentIndex() const { return index_; }
        bool isAtEnd() const { return index_ >= count_; }
        // The count is not enforced: reading past it simply continues in the input.
        template <class T>
        T next() {
            T v = reader_.decode<T>();
            ++index_;
            return v;
        }
        // Reads a marker; counts as one element. True when absent.
        bool decodeNil() {
            bool present = reader_.readOptionalMarker();
            ++index_;
            return !present;
        }

      private:
        friend class BinaryReader;
        Sequence(BinaryReader& r, std::uint16_t c) : reader_(r), count_(c) {}
        BinaryReader& reader_;
        std::uint16_t count_;
        std::uint16_t index_ = 0;
    };

    Sequence beginSequence() { return Sequence(*this, readUInt16()); }

  private:
    const std::uint8_t* take(std::size_t n) {
        if (n > remaining()) throw BinaryDecoderError(BinaryDecoderError::Case::prematureEnd);
        const std::uint8_t* p = buffer_.data() + offset_;
        offset_ += n;
        return p;
    }
    core::ByteSpan buffer_;
    std::size_t offset_ = 0;
};

struct BinaryEncoder {
    template <class T>
    static std::vector<std::uint8_t> encode(const T& value) {
        BinaryWriter w;
        w.encode(value);
        return std::move(w.buffer);
    }
};

struct BinaryDecoder {
    // Bytes after the value are ignored.
    template <class T>
    static T decode(core::ByteSpan bytes) {
        BinaryReader r(bytes);
        return r.decode<T>();
    }
};

// ---- built-in forms ----

template <>
struct BinaryCoding<bool> {
    static void encode(BinaryWriter& w, bool v) { w.writeBool(v); }
    static bool decode(BinaryReader& r) { return r.readBool(); }
};

template <class T>
concept WireInteger = std::integral<T> && !std::same_as<T, bool> &&
                      (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <WireInteger T>
struct BinaryCoding<T> {
    using U = std::make_unsigned_t<T>;
    static void encode(BinaryWriter& w, T v) {
        const U u = static_cast<U>(v);
        if constexpr (sizeof(T) == 1)
            w.writeU8(u);
        else if constexpr (sizeof(T) == 2)
            w.writeUInt16(u);
        else if constexpr (sizeof(T) == 4)
            w.writeUInt32(u);
        else
            w.writeUInt64(u);
    }
    static T decode(BinaryReader& r) {
        if constexpr (sizeof(T) == 1)
            return static_cast<T>(r.readU8());
        else if constexpr (sizeof(T) == 2)
            return static_cast<T>(r.readUInt16());
        else if constexpr (sizeof(T) == 4)
            return static_cast<T>(r.readUInt32());
        else
            return static_cast<T>(r.readUInt64());
    }
};

template <>
struct BinaryCoding<float> {
    static void encode(BinaryWriter& w, float v) { w.writeUInt32(std::bit_cast<std::uint32_t>(v)); }
    static float decode(BinaryReader& r) { return std::bit_cast<float>(r.readUInt32()); }
};

template <>
struct BinaryCoding<double> {
    static void encode(BinaryWriter& w, double v) {
        w.writeUInt64(std::bit_cast<std::uint64_t>(v));
    }
    static double decode(BinaryReader& r) { return std::bit_cast<double>(r.readUInt64()); }
};

template <>
struct BinaryCoding<std::string> {
    static void encode(BinaryWriter& w, const std::string& s) { w.writeString(s); }
    static std::string decode(BinaryReader& r) { return r.readString(); }
};

// Optional values always take the marker form, wherever they appear.
template <class T>
struct BinaryCoding<std::optional<T>> {
    static void encode(BinaryWriter& w, const std::optional<T>& v) {
        if (!v) {
            w.writeNil();
            return;
        }
        w.writeU8(1);
        w.encode(*v);
    }
    static std::optional<T> decode(BinaryReader& r) {
        if (!r.readOptionalMarker()) return std::nullopt;
        return r.decode<T>();
    }
};

template <class T>
struct BinaryCoding<std::vector<T>> {
    static void encode(BinaryWriter& w, const std::vector<T>& v) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            // Bytes in one go; same form as element-by-element.
            if (v.size() > 0xFFFF) throw BinaryEncoderError(BinaryEncoderError::Case::arrayTooLong);
            w.writeUInt16(static_cast<std::uint16_t>(v.size()));
            w.writeRaw(v);
        } else {
            auto seq = w.beginSequence();
            for (const T& e : v) seq.add(e);
        }
    }
    static std::vector<T> decode(BinaryReader& r) {
        auto seq = r.beginSequence();
        std::vector<T> out;
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            auto raw = r.readRaw(seq.count());
            out.assign(raw.begin(), raw.end());
        } else {
            // No reserve from the count: it comes from the peer.
            while (!seq.isAtEnd()) out.push_back(seq.template next<T>());
        }
        return out;
    }
};

// Records declaring their fields with NIMBREL_CODING_FIELDS.
#define NIMBREL_CODING_FIELDS(...)    \
    auto codingFields() {             \
        return std::tie(__VA_ARGS__); \
    }                                 \
    auto codingFields() const {       \
        return std::tie(__VA_ARGS__); \
    }

template <class T>
concept FieldRecord = requires(T& t, const T& c) {
    t.codingFields();
    c.codingFields();
};

template <FieldRecord T>
struct BinaryCoding<T> {
    static void encode(BinaryWriter& w, const T& v) {
        std::apply([&](const auto&... f) { (w.encode(f), ...); }, v.codingFields());
    }
    static T decode(BinaryReader& r) {
        T v{};
        std::apply([&](auto&... f) { ((f = r.decode<std::remove_cvref_t<decltype(f)>>()), ...); },
                   v.codingFields());
        return v;
    }
};

// Types that write and read themselves by hand.
template <class T>
concept SelfCoding = requires(const T& c, BinaryWriter& w, BinaryReader& r) {
    c.encode(w);
    { T::decode(r) } -> std::same_as<T>;
};

template <SelfCoding T>
requires(!FieldRecord<T>) struct BinaryCoding<T> {
    static void encode(BinaryWriter& w, const T& v) { v.encode(w); }
    static T decode(BinaryReader& r) { return T::decode(r); }
};

// Raw-valued enumerations: the raw value alone; an unknown raw value fails.
template <class E>
concept KnownCaseEnum = std::is_enum_v<E> && requires(E e) {
    { isKnownCase(e) } -> std::convertible_to<bool>;
};

template <KnownCaseEnum E>
struct BinaryCoding<E> {
    using Raw = std::underlying_type_t<E>;
    static void encode(BinaryWriter& w, E v) { w.encode(static_cast<Raw>(v)); }
    static E decode(BinaryReader& r) {
        const Raw raw = r.decode<Raw>();
        const E e = static_cast<E>(raw);
        if (!isKnownCase(e))
            throw BinaryDecoderError(BinaryDecoderError::Case::invalidRawValue,
                                     static_cast<std::uint8_t>(raw));
        return e;
    }
};

// The path type travels as its raw string.
template <>
struct BinaryCoding<core::PathType> {
    static void encode(BinaryWriter& w, core::PathType p) { w.writeString(core::rawValue(p)); }
    static core::PathType decode(BinaryReader& r) {
        auto p = core::pathTypeFromRaw(r.readString());
        if (!p) throw BinaryDecoderError(BinaryDecoderError::Case::invalidRawValue);
        return *p;
    }
};

}  // namespace nimbrel::protocol
