/*
 * Checks the GF(256) arithmetic first and then the Reed-Solomon code that rests on it. The field
 * tests pin known products and inverses and hold each vector kernel to the scalar or table result.
 * The code tests compare parity with hand-worked values and with ISA-L, then rebuild data from
 * mixed slices and check the error for each bad input. The active kernel is process-wide state, so
 * tests that pin one hold a guard that puts the earlier choice back.
 */
#include "transport/reed_solomon.hpp"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <random>

#include "transport/gf256.hpp"

using namespace nimbrel::transport;
using nimbrel::core::Bytes;

namespace {

// The fixed seed makes a failing case repeatable: the same k, length and seed give the same bytes
// on every run.
std::vector<Bytes> randomSlices(int k, std::size_t len, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out(k, Bytes(len));
    for (auto& s : out)
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Restores the processor's best kernel after a test pins one.
struct KernelGuard {
    // Read when the guard is constructed, so declare the guard before the first forceKernel call.
    // The destructor also runs when a failed ASSERT leaves the test early.
    GF256::Kernel saved = GF256::activeKernel();
    ~KernelGuard() { GF256::forceKernel(saved); }
};

}  // namespace

TEST(GF256, TablesAndFieldIdentities) {
    const auto& t = GF256::tables();
    // 2 to the 8th overflows a byte and is reduced by the field polynomial: 0x100 XOR 0x11D =
    // 0x1D.
    EXPECT_EQ(t.exp[8], 0x1D);
    // The powers of 2 repeat every 255 steps, so index 255 is back at 1 and index 511 equals index
    // 1.
    EXPECT_EQ(t.exp[255], 1);
    EXPECT_EQ(t.exp[511], 2);
    EXPECT_EQ(GF256::mul(0x80, 2), 0x1D);
    // 2 x 0x8E is 0x11C, and XOR 0x11D leaves 1.
    EXPECT_EQ(GF256::inv(2), 0x8E);
    EXPECT_EQ(GF256::inv(3), 0xF4);
    EXPECT_EQ(GF256::inv(1), 1);
    // Starts at 1 because zero has no inverse.
    for (int a = 1; a < 256; ++a) {
        const auto x = static_cast<std::uint8_t>(a);
        EXPECT_EQ(GF256::mul(x, GF256::inv(x)), 1) << a;
        EXPECT_EQ(GF256::div(GF256::mul(x, 0x53), 0x53), x) << a;
        EXPECT_EQ(GF256::mul(x, 0), 0);
    }
    EXPECT_EQ(GF256::div(0, 7), 0);
}

TEST(GF256, EveryKernelMatchesTheScalarReference) {
    KernelGuard guard;
    // Lengths around the 16- and 32-byte steps, and the slice length the slicer uses.
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 100, 1134};
    for (auto kernel : {GF256::Kernel::scalar, GF256::Kernel::ssse3, GF256::Kernel::avx2}) {
        // A false result means this kernel could not be pinned here; it is skipped, so the test
        // still passes on processors without it.
        if (!GF256::forceKernel(kernel)) continue;
        for (std::size_t len : lengths) {
            auto src = randomSlices(1, len, 1)[0];
            for (int c : {0, 1, 2, 0x1D, 0x8E, 255}) {
                // The destination is three bytes longer than the source, so a kernel that rounds
                // the length up and writes past the source's end differs from the scalar result.
                // Both copies start equal because addMul accumulates into what is already there.
                Bytes a = randomSlices(1, len + 3, 2)[0], b = a;
                GF256::addMul(static_cast<std::uint8_t>(c), src, a);
                GF256::addMulScalar(static_cast<std::uint8_t>(c), src, b);
                ASSERT_EQ(a, b) << "kernel " << int(kernel) << " len " << len << " c " << c;
            }
        }
    }
}

TEST(GF256, ScaleMulKernelsMatchTheTable) {
    KernelGuard guard;
    for (auto kernel : {GF256::Kernel::scalar, GF256::Kernel::ssse3, GF256::Kernel::avx2}) {
        if (!GF256::forceKernel(kernel)) continue;
        // 5 is shorter than one vector, 16 is exactly one 16-byte step, and 47 leaves a 15-byte
        // tail after either step width.
        for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{47},
                                std::size_t{1134}}) {
            for (int c : {0, 1, 3, 0x8E, 255}) {
                Bytes buf = randomSlices(1, len, 9)[0], expected = buf;
                for (auto& b : expected) b = GF256::mul(static_cast<std::uint8_t>(c), b);
                GF256::scaleMul(static_cast<std::uint8_t>(c), buf);
                ASSERT_EQ(buf, expected) << int(kernel) << " " << len << " " << c;
            }
        }
    }
}

TEST(GF256, ScaleMul) {
    Bytes buf{1, 2, 3};
    // The three calls work in place on the same buffer, so their order matters: 1 leaves it alone,
    // 2 doubles it, and 0 wipes it.
    GF256::scaleMul(1, buf);
    EXPECT_EQ(buf, (Bytes{1, 2, 3}));
    GF256::scaleMul(2, buf);
    EXPECT_EQ(buf, (Bytes{2, 4, 6}));
    GF256::scaleMul(0, buf);
    EXPECT_EQ(buf, (Bytes{0, 0, 0}));
}

TEST(ReedSolomon, SmallKnownCodes) {
    // k = 1, m = 1: every coefficient inv(1 XOR 0) is 1, so parity equals data.
    auto p = ReedSolomon(1, 1).encode({Bytes{9, 8, 7}});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], (Bytes{9, 8, 7}));
    // k = 2, m = 1 with data bytes 1 and 1: inv(2) XOR inv(3).
    p = ReedSolomon(2, 1).encode({Bytes{1}, Bytes{1}});
    // The two inverses are 0x8E and 0xF4, and their XOR is 0x7A.
    EXPECT_EQ(p[0], (Bytes{0x7A}));
    EXPECT_TRUE(ReedSolomon(3, 0).encode(randomSlices(3, 10, 1)).empty());
}

TEST(ReedSolomon, ConstructionLimits) {
    // Data and parity together may number at most 255: 200 + 56 is refused, while 200 + 55 below
    // is accepted.
    EXPECT_THROW(ReedSolomon(200, 56), std::invalid_argument);
    EXPECT_THROW(ReedSolomon(0, 1), std::invalid_argument);
    EXPECT_THROW(ReedSolomon(3, -1), std::invalid_argument);
    EXPECT_NO_THROW(ReedSolomon(200, 55));
}

// ISA-L builds the same Cauchy rows with gf_gen_cauchy1_matrix; its parity must equal ours on
// every kernel.
TEST(ReedSolomon, ParityEqualsIsaL) {
    KernelGuard guard;
    const std::pair<int, int> codes[] = {{2, 1}, {15, 3}, {20, 4}, {100, 10}, {200, 20}};
    for (auto kernel : {GF256::Kernel::scalar, GF256::Kernel::ssse3, GF256::Kernel::avx2}) {
        if (!GF256::forceKernel(kernel)) continue;
        for (auto [k, m] : codes) {
            for (std::size_t len : {std::size_t{1}, std::size_t{47}, std::size_t{1134}}) {
                // The seed depends on the code but not on the kernel, so each kernel encodes
                // identical data.
                auto data = randomSlices(k, len, static_cast<unsigned>(k * 31 + m));
                auto ours = ReedSolomon(k, m).encode(data);

                // ISA-L takes the total row count k + m here and needs 32 table bytes for each
                // parity coefficient.
                std::vector<unsigned char> matrix((k + m) * k), gtbls(k * m * 32);
                gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
                // The first k rows of the matrix are the identity, which reproduces the data, so
                // skipping k * k bytes leaves just the parity rows.
                ec_init_tables(k, m, matrix.data() + k * k, gtbls.data());
                // ISA-L writes through raw pointers, so the output slices must already have their
                // full length.
                std::vector<Bytes> theirs(m, Bytes(len));
                std::vector<unsigned char*> src(k), dst(m);
                for (int j = 0; j < k; ++j) src[j] = data[j].data();
                for (int i = 0; i < m; ++i) dst[i] = theirs[i].data();
                ec_encode_data(static_cast<int>(len), k, m, gtbls.data(), src.data(), dst.data());
                ASSERT_EQ(ours, theirs)
                    << "kernel " << int(kernel) << " (" << k << "," << m << ") len " << len;
            }
        }
    }
}

// Slice numbers below k are data and those from k up are parity. With k = 3, the indexes {4, 3, 0}
// hand over parity[1], parity[0] and data[0], so slices 1 and 2 must be rebuilt.
TEST(ReedSolomon, DecodesAnyMixOfDataAndParity) {
    struct Case {
        int k, m;
        std::vector<int> indexes;  // the k slices handed to decode, in this order
    };
    const Case cases[] = {
        {3, 2, {2, 0, 1}},     // data only, out of order
        {3, 2, {3, 1, 2}},     // one data slice replaced by parity
        {3, 2, {4, 3, 0}},     // two missing
        {4, 4, {7, 6, 5, 4}},  // parity only
        {20, 4, {23, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22}},
    };
    for (const auto& c : cases) {
        ReedSolomon rs(c.k, c.m);
        auto data = randomSlices(c.k, 33, static_cast<unsigned>(c.k));
        auto parity = rs.encode(data);
        std::vector<ReceivedSlice> received;
        for (int idx : c.indexes)
            received.push_back({idx, idx < c.k ? data[idx] : parity[idx - c.k]});
        EXPECT_EQ(rs.decode(received), data) << c.k << "," << c.m;
        // recover computes only the missing data slices, in index order.
        std::vector<SliceView> views;
        for (const auto& r : received) views.push_back({r.index, r.data});
        std::vector<int> missing;
        // Walking j upwards gives the missing indexes in ascending order, which is the order
        // recover has to return. For the data-only case the list stays empty and so must the
        // result.
        for (int j = 0; j < c.k; ++j)
            if (std::find(c.indexes.begin(), c.indexes.end(), j) == c.indexes.end())
                missing.push_back(j);
        auto rec = rs.recover(views);
        ASSERT_EQ(rec.size(), missing.size());
        for (std::size_t u = 0; u < rec.size(); ++u) {
            EXPECT_EQ(rec[u].index, missing[u]);
            EXPECT_EQ(rec[u].data, data[missing[u]]);
        }
    }
}

TEST(ReedSolomon, DecodeErrors) {
    ReedSolomon rs(3, 2);
    auto data = randomSlices(3, 10, 5);
    auto parity = rs.encode(data);
    // decode must throw; the comparison covers the error's case and, for too few slices, the
    // counts received and needed.
    auto expectCase = [&](std::vector<ReceivedSlice> received, RSError expected) {
        try {
            rs.decode(received);
            ADD_FAILURE() << "no error";
        } catch (const RSError& e) {
            EXPECT_EQ(e, expected) << e.what();
        }
    };
    expectCase({{0, data[0]}, {3, parity[0]}}, RSError(RSError::Case::tooFewSlices, 2, 3));
    // The count is right, but slice 0 appears twice, so two matrix rows are equal and it cannot be
    // inverted.
    expectCase({{0, data[0]}, {0, data[0]}, {3, parity[0]}},
               RSError(RSError::Case::singularMatrix));
    // Slice 1 has 11 bytes while the others have 10.
    expectCase({{0, data[0]}, {1, Bytes(11)}, {3, parity[0]}},
               RSError(RSError::Case::sliceSizeMismatch));
    // No row exists for 256 or a negative index.
    expectCase({{0, data[0]}, {1, data[1]}, {256, parity[0]}},
               RSError(RSError::Case::singularMatrix));
    expectCase({{-1, data[0]}, {1, data[1]}, {3, parity[0]}},
               RSError(RSError::Case::singularMatrix));
}
