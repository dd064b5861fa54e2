#pragma once
// Systematic Reed-Solomon erasure code over GF(256): k data slices, m parity slices, parity row
// k+i holding inv((k+i) XOR j) (a Cauchy matrix), so any k distinct slices give the data back.
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "core/bytes.hpp"

namespace nimbrel::transport {

class RSError : public std::exception {
  public:
    enum class Case : std::uint8_t { tooFewSlices, sliceSizeMismatch, singularMatrix };
    RSError(Case c, int have = 0, int need = 0) : kind(c), have(have), need(need) {}
    const char* what() const noexcept override;
    bool operator==(const RSError& o) const {
        return kind == o.kind && (kind != Case::tooFewSlices || (have == o.have && need == o.need));
    }
    Case kind;
    int have;  // tooFewSlices only
    int need;
};

struct ReceivedSlice {
    int index = 0;
    core::Bytes data;
};

// A received slice that stays where it is; the caller keeps the bytes alive.
struct SliceView {
    int index = 0;
    core::ByteSpan data;
};

class ReedSolomon {
  public:
    using RSError = transport::RSError;

    // Requires k > 0, m >= 0 and k + m <= 255; throws std::invalid_argument otherwise.
    ReedSolomon(int dataCount, int parityCount);

    int k() const { return k_; }
    int m() const { return m_; }

    // The m parity slices of exactly k slices of equal length.
    std::vector<core::Bytes> encode(const std::vector<core::Bytes>& dataSlices) const;
    // Raw form for callers that own their buffers: k sources and m destinations of len bytes.
    void encode(const std::uint8_t* const* data, std::uint8_t* const* parity,
                std::size_t len) const;

    // The k data slices in index order from the first k pairs. Throws RSError. Pairs with the
    // same index, or an index that names no row (negative, or 256 and above), are singular.
    std::vector<core::Bytes> decode(const std::vector<ReceivedSlice>& received) const;
    // The same checks as decode, but only the missing data slices are computed and returned,
    // as (index, bytes) in index order; the data slices among the first k are left in place.
    std::vector<ReceivedSlice> recover(std::span<const SliceView> received) const;

    // Parity coefficient of slice index r (k <= r < 256) for data column j.
    static std::uint8_t coefficient(int r, int j);

  private:
    int k_;
    int m_;
    std::vector<std::uint8_t> parityMatrix_;  // m x k
};

}  // namespace nimbrel::transport
