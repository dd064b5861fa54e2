/*
 * Erasure coding over GF(256): data slices are sent unchanged, and parity slices are combinations
 * of them weighted by a Cauchy matrix. Encoding multiplies the data by that matrix. Decoding takes
 * the first k received slices, removes the known data from the parity slices among them and solves
 * for what is missing. Slice indexes tie both sides together: those below k are data, the rest
 * parity, and the same coefficient function rebuilds any parity row from its index.
 */
#include "transport/reed_solomon.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "transport/gf256.hpp"

namespace nimbrel::transport {

// Returns string literals chosen by kind alone, so nothing is allocated and the pointer stays
// valid after the exception is gone.
const char* RSError::what() const noexcept {
    switch (kind) {
        case Case::tooFewSlices:
            return "too few slices to decode";
        case Case::sliceSizeMismatch:
            return "slices differ in length";
        case Case::singularMatrix:
            return "slice set does not determine the data";
    }
    return "Reed-Solomon error";
}

// XOR is subtraction in this field, so this is the Cauchy entry 1 / (r - j). Callers pass r >= k
// and j < k, so the two differ and zero is never inverted: r = 5, j = 1 gives inv(4).
std::uint8_t ReedSolomon::coefficient(int r, int j) {
    return GF256::inv(static_cast<std::uint8_t>(r ^ j));
}

ReedSolomon::ReedSolomon(int dataCount, int parityCount) : k_(dataCount), m_(parityCount) {
    if (k_ <= 0 || m_ < 0 || k_ + m_ > 255)
        throw std::invalid_argument("Reed-Solomon needs k > 0, m >= 0 and k + m <= 255");
    parityMatrix_.resize(static_cast<std::size_t>(m_) * k_);
    // Parity row i belongs to slice index k + i, which keeps row and column indexes disjoint.
    for (int i = 0; i < m_; ++i)
        for (int j = 0; j < k_; ++j) parityMatrix_[i * k_ + j] = coefficient(k_ + i, j);
}

void ReedSolomon::encode(const std::uint8_t* const* data, std::uint8_t* const* parity,
                         std::size_t len) const {
    GF256::mulMatrix(parityMatrix_.data(), static_cast<std::size_t>(m_),
                     static_cast<std::size_t>(k_), data, parity, len);
}

std::vector<core::Bytes> ReedSolomon::encode(const std::vector<core::Bytes>& dataSlices) const {
    // Without parity the result is empty and the input isn't checked.
    if (m_ == 0) return {};
    if (dataSlices.size() != static_cast<std::size_t>(k_))
        throw std::invalid_argument("encode needs exactly k data slices");
    const std::size_t len = dataSlices[0].size();
    std::vector<const std::uint8_t*> src(k_);
    for (int j = 0; j < k_; ++j) {
        if (dataSlices[j].size() != len)
            throw std::invalid_argument("data slices differ in length");
        src[j] = dataSlices[j].data();
    }
    std::vector<core::Bytes> parity(m_, core::Bytes(len));
    std::vector<std::uint8_t*> dst(m_);
    // These pointers refer to the buffers inside parity, which must not be resized before the
    // encode call ends.
    for (int i = 0; i < m_; ++i) dst[i] = parity[i].data();
    encode(src.data(), dst.data(), len);
    return parity;
}

namespace {

// Gauss-Jordan elimination on an n x n matrix (row-major) with one right-hand-side buffer per
// row; afterwards the matrix is the identity and rhs holds the solution.
void gaussElim(std::vector<std::uint8_t>& a, std::size_t n, std::vector<core::Bytes>& rhs) {
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t p = c;
        while (p < n && a[p * n + c] == 0) ++p;
        // No row from c down has a usable pivot, so the system has no unique solution.
        if (p == n) throw RSError(RSError::Case::singularMatrix);
        if (p != c) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a[p * n + j], a[c * n + j]);
            // The right-hand side moves with its row; otherwise solutions would end up under the
            // wrong unknowns.
            std::swap(rhs[p], rhs[c]);
        }
        const std::uint8_t s = GF256::inv(a[c * n + c]);
        if (s != 1) {
            // Starting at c is enough, because earlier rounds have already cleared the columns to
            // the left in this row.
            for (std::size_t j = c; j < n; ++j) a[c * n + j] = GF256::mul(a[c * n + j], s);
            GF256::scaleMul(s, rhs[c]);
        }
        for (std::size_t r = 0; r < n; ++r) {
            // Copied first, since the loop below overwrites this entry while the factor is still
            // needed for the rest of the row and for rhs.
            const std::uint8_t e = a[r * n + c];
            if (r == c || e == 0) continue;
            for (std::size_t j = c; j < n; ++j) a[r * n + j] ^= GF256::mul(e, a[c * n + j]);
            GF256::addMul(e, rhs[c], rhs[r]);
        }
    }
}

}  // namespace

std::vector<core::Bytes> ReedSolomon::decode(const std::vector<ReceivedSlice>& received) const {
    std::vector<SliceView> views;
    views.reserve(received.size());
    for (const auto& r : received) views.push_back({r.index, r.data});
    // Must run before the copying below: it rejects short input and negative or repeated indexes,
    // so out is then indexed within bounds.
    auto recovered = recover(views);
    std::vector<core::Bytes> out(k_);
    // Looks at the same first k slices that recover() used; extra ones are ignored.
    for (int p = 0; p < k_ && p < static_cast<int>(received.size()); ++p)
        if (received[p].index < k_) out[received[p].index] = received[p].data;
    for (auto& r : recovered) out[r.index] = std::move(r.data);
    return out;
}

std::vector<ReceivedSlice> ReedSolomon::recover(std::span<const SliceView> received) const {
    if (received.size() < static_cast<std::size_t>(k_))
        throw RSError(RSError::Case::tooFewSlices, static_cast<int>(received.size()), k_);
    const std::size_t len = received[0].data.size();
    for (int p = 0; p < k_; ++p) {
        if (received[p].data.size() != len) throw RSError(RSError::Case::sliceSizeMismatch);
    }
    // Rows exist for the indexes 0..255; a repeated row makes the system singular. Small fixed
    // arrays (k < 256) keep the bookkeeping off the heap.
    std::array<bool, 256> seen{};
    std::array<const std::uint8_t*, 255> dataRows{};
    std::array<int, 255> parityPairs;
    std::size_t e = 0;
    for (int p = 0; p < k_; ++p) {
        const int r = received[p].index;
        // A repeated index adds no new equation, so k slices with a duplicate cannot determine the
        // data.
        if (r < 0 || r > 255 || seen[r]) throw RSError(RSError::Case::singularMatrix);
        seen[r] = true;
        if (r < k_) {
            dataRows[r] = received[p].data.data();
        } else {
            parityPairs[e++] = p;
        }
    }
    // With k distinct data indexes nothing is missing, and the caller already holds every slice.
    if (e == 0) return {};

    // The data rows are known outright; only the e missing columns are unknown. Each parity
    // row minus its known columns leaves an e x e Cauchy system, solved by elimination.
    std::array<int, 255> missing, knownCols;
    std::array<const std::uint8_t*, 255> known;
    std::size_t nMissing = 0, nKnown = 0;
    for (int j = 0; j < k_; ++j) {
        if (dataRows[j]) {
            known[nKnown] = dataRows[j];
            knownCols[nKnown++] = j;
        } else {
            missing[nMissing++] = j;
        }
    }
    // With k = 4 and slices 0, 2, 4, 5 received, e is 2 and columns 1 and 3 are unknown; the rows
    // are inv(5), inv(7) for slice 4 and inv(4), inv(6) for slice 5.
    std::vector<std::uint8_t> a(e * e);
    std::vector<core::Bytes> rhs(e);
    std::array<std::uint8_t, 255> coeffs;
    for (std::size_t q = 0; q < e; ++q) {
        const SliceView& slice = received[parityPairs[q]];
        for (std::size_t u = 0; u < e; ++u) a[q * e + u] = coefficient(slice.index, missing[u]);
        rhs[q].resize(len);
        std::uint8_t* dst = rhs[q].data();
        if (nKnown > 0) {
            for (std::size_t u = 0; u < nKnown; ++u)
                coeffs[u] = coefficient(slice.index, knownCols[u]);
            GF256::mulMatrix(coeffs.data(), 1, nKnown, known.data(), &dst, len);
        }
        // Adding the parity slice to the known contribution subtracts that contribution, since
        // addition is XOR, and leaves just the unknown terms.
        GF256::addMul(1, slice.data, rhs[q]);
    }
    gaussElim(a, e, rhs);
    std::vector<ReceivedSlice> out(e);
    // Column u of the system stood for missing[u], so solution row u is that data slice; results
    // come out in rising index order.
    for (std::size_t u = 0; u < e; ++u) out[u] = {missing[u], std::move(rhs[u])};
    return out;
}

}  // namespace nimbrel::transport
