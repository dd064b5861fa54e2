/*
 * Holds the checked parts of the binary format: strings, sequence counts, booleans and optional
 * markers, plus the error texts. Writer and reader apply matching rules, so strings carry a 16-bit
 * byte count and must be valid UTF-8 both ways. Violations are thrown as typed errors.
 */
#include "protocol/binary_coder.hpp"

namespace nimbrel::protocol {

// Returns literals only, so nothing is allocated and noexcept holds.
const char* BinaryEncoderError::what() const noexcept {
    switch (kind) {
        case Case::stringTooLong:
            return "BinaryEncoderError.stringTooLong";
        case Case::arrayTooLong:
            return "BinaryEncoderError.arrayTooLong";
        case Case::valueNotEncodable:
            return "BinaryEncoderError.valueNotEncodable";
    }
    return "BinaryEncoderError";
}

const char* BinaryDecoderError::what() const noexcept {
    switch (kind) {
        case Case::unknownDiscriminant:
            return "BinaryDecoderError.unknownDiscriminant";
        case Case::invalidBoolByte:
            return "BinaryDecoderError.invalidBoolByte";
        case Case::invalidOptionalMarker:
            return "BinaryDecoderError.invalidOptionalMarker";
        case Case::prematureEnd:
            return "BinaryDecoderError.prematureEnd";
        case Case::invalidUTF8:
            return "BinaryDecoderError.invalidUTF8";
        case Case::invalidRawValue:
            return "BinaryDecoderError.invalidRawValue";
    }
    return "BinaryDecoderError";
}

// Both checks come before the first write, so a rejected string leaves the buffer unchanged. The
// length counts bytes, not characters: "é" in UTF-8 has length 2.
void BinaryWriter::writeString(std::string_view s) {
    if (s.size() > 0xFFFF) throw BinaryEncoderError(BinaryEncoderError::Case::stringTooLong);
    // A std::string may hold bytes no peer would accept back.
    if (!core::isValidUTF8(s))
        throw BinaryEncoderError(BinaryEncoderError::Case::valueNotEncodable);
    writeUInt16(static_cast<std::uint16_t>(s.size()));
    buffer.insert(buffer.end(), s.begin(), s.end());
}

// Rewrites the count in place for each element, high byte first: going from 255 to 256 changes 00
// FF to 01 00. The place is kept as an offset because the buffer may reallocate as it grows. The
// limit is tested before the increment, as 65535 is the most two bytes hold.
void BinaryWriter::Sequence::tick() {
    if (count_ == 0xFFFF) throw BinaryEncoderError(BinaryEncoderError::Case::arrayTooLong);
    ++count_;
    writer_.buffer[countOffset_] = static_cast<std::uint8_t>(count_ >> 8);
    writer_.buffer[countOffset_ + 1] = static_cast<std::uint8_t>(count_);
}

bool BinaryReader::readBool() {
    const std::uint8_t b = readU8();
    // Only 0 and 1 are accepted, so each value has a single encoding; the offending byte travels
    // in the error.
    if (b > 1) throw BinaryDecoderError(BinaryDecoderError::Case::invalidBoolByte, b);
    return b == 1;
}

bool BinaryReader::readOptionalMarker() {
    const std::uint8_t b = readU8();
    // The same rule as readBool, but with its own error case, so a bad marker can be told from a
    // bad boolean.
    if (b > 1) throw BinaryDecoderError(BinaryDecoderError::Case::invalidOptionalMarker, b);
    return b == 1;
}

std::string BinaryReader::readString() {
    const std::uint16_t n = readUInt16();
    auto raw = readRaw(n);
    if (!core::isValidUTF8(raw)) throw BinaryDecoderError(BinaryDecoderError::Case::invalidUTF8);
    return std::string(raw.begin(), raw.end());
}

}  // namespace nimbrel::protocol
