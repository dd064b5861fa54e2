// Reed-Solomon encode and decode at the slicer's slice length (1134 bytes) against ISA-L with
// prebuilt tables, and encode against a plain memcpy of the data bytes as the floor.
// Ratio = our time / baseline time: below 1 is faster. Goal: encode at most 2.0 at (20,4) and
// (100,10); the aim is parity with ISA-L.
#include <isa-l/erasure_code.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ratio_main.hpp"
#include "transport/reed_solomon.hpp"

using namespace nimbrel::transport;
using nimbrel::core::Bytes;

namespace {

constexpr std::size_t kLen = 1134;
const std::pair<int, int> kCodes[] = {{2, 1}, {15, 3}, {20, 4}, {100, 10}, {200, 20}};

struct Fixture {
    int k, m;
    std::vector<Bytes> data, parity;
    std::vector<const std::uint8_t*> src;
    std::vector<std::uint8_t*> dst;
    Fixture(int k, int m) : k(k), m(m), data(k, Bytes(kLen)), parity(m, Bytes(kLen)) {
        std::mt19937 rng(k * 1000 + m);
        for (auto& s : data)
            for (auto& b : s) b = static_cast<std::uint8_t>(rng());
        for (auto& s : data) src.push_back(s.data());
        for (auto& s : parity) dst.push_back(s.data());
        ReedSolomon(k, m).encode(src.data(), dst.data(), kLen);
    }
    // The first k slices a receiver holds when `erasures` data slices (from index 0) are lost.
    std::vector<ReceivedSlice> received(int erasures) const {
        std::vector<ReceivedSlice> r;
        for (int i = 0; i < erasures; ++i) r.push_back({k + i, parity[i]});
        for (int j = erasures; j < k; ++j) r.push_back({j, data[j]});
        return r;
    }
};

void BM_OursEncode(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    ReedSolomon rs(f.k, f.m);
    for (auto _ : state) {
        rs.encode(f.src.data(), f.dst.data(), kLen);
        benchmark::DoNotOptimize(f.parity[0].data());
    }
    state.SetBytesProcessed(state.iterations() * f.k * static_cast<std::int64_t>(kLen));
}

void BM_IsalEncode(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<unsigned char> matrix((f.k + f.m) * f.k), tables(f.k * f.m * 32);
    gf_gen_cauchy1_matrix(matrix.data(), f.k + f.m, f.k);
    ec_init_tables(f.k, f.m, matrix.data() + f.k * f.k, tables.data());
    auto src = const_cast<unsigned char**>(f.src.data());
    for (auto _ : state) {
        ec_encode_data(static_cast<int>(kLen), f.k, f.m, tables.data(), src, f.dst.data());
        benchmark::DoNotOptimize(f.parity[0].data());
    }
    state.SetBytesProcessed(state.iterations() * f.k * static_cast<std::int64_t>(kLen));
}

void BM_Memcpy(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<Bytes> out(f.k, Bytes(kLen));
    for (auto _ : state) {
        for (int j = 0; j < f.k; ++j) std::memcpy(out[j].data(), f.data[j].data(), kLen);
        benchmark::DoNotOptimize(out[0].data());
    }
}

// Ours: the whole decode call, from the received pairs to the k data slices (copies included).
void BM_OursDecode(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int erasures = static_cast<int>(state.range(2));
    ReedSolomon rs(f.k, f.m);
    const auto received = f.received(erasures);
    for (auto _ : state) {
        auto out = rs.decode(received);
        benchmark::DoNotOptimize(out[0].data());
    }
}

// Ours, recovery only: the missing data slices from the received pairs, left in place.
void BM_OursRecover(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int erasures = static_cast<int>(state.range(2));
    ReedSolomon rs(f.k, f.m);
    const auto received = f.received(erasures);
    std::vector<SliceView> views;
    for (const auto& r : received) views.push_back({r.index, r.data});
    for (auto _ : state) {
        auto out = rs.recover(views);
        benchmark::DoNotOptimize(out[0].data.data());
    }
}

// ISA-L: only the recovery pass over the k received slices, decode tables built beforehand
// (matrix inversion excluded; ours includes its small solve).
void BM_IsalDecode(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int e = static_cast<int>(state.range(2));
    const int k = f.k;
    std::vector<unsigned char> matrix((k + f.m) * k), sub(k * k), inv(k * k), rows(e * k),
        tables(k * e * 32);
    gf_gen_cauchy1_matrix(matrix.data(), k + f.m, k);
    const auto received = f.received(e);
    for (int p = 0; p < k; ++p) std::memcpy(&sub[p * k], &matrix[received[p].index * k], k);
    gf_invert_matrix(sub.data(), inv.data(), k);
    for (int i = 0; i < e; ++i) std::memcpy(&rows[i * k], &inv[i * k], k);  // lost rows 0..e-1
    ec_init_tables(k, e, rows.data(), tables.data());
    std::vector<unsigned char*> src;
    for (const auto& r : received) src.push_back(const_cast<unsigned char*>(r.data.data()));
    std::vector<Bytes> out(e, Bytes(kLen));
    std::vector<unsigned char*> dst;
    for (auto& o : out) dst.push_back(o.data());
    for (auto _ : state) {
        ec_encode_data(static_cast<int>(kLen), k, e, tables.data(), src.data(), dst.data());
        benchmark::DoNotOptimize(out[0].data());
    }
}

void codes(benchmark::internal::Benchmark* b) {
    for (auto [k, m] : kCodes) b->Args({k, m});
}
void decodeCodes(benchmark::internal::Benchmark* b) {
    for (auto [k, m] : kCodes) {
        b->Args({k, m, 1});
        b->Args({k, m, m});
    }
}

}  // namespace

BENCHMARK(BM_OursEncode)->Apply(codes);
BENCHMARK(BM_IsalEncode)->Apply(codes);
BENCHMARK(BM_Memcpy)->Apply(codes);
BENCHMARK(BM_OursDecode)->Apply(decodeCodes);
BENCHMARK(BM_OursRecover)->Apply(decodeCodes);
BENCHMARK(BM_IsalDecode)->Apply(decodeCodes);

int main(int argc, char** argv) {
    std::vector<nimbrel::bench::Comparison> c;
    for (auto [k, m] : kCodes) {
        const std::string km = std::to_string(k) + "_" + std::to_string(m);
        const std::string args = "/" + std::to_string(k) + "/" + std::to_string(m);
        c.push_back({"bench_rs/encode_" + km, "BM_OursEncode" + args, "BM_IsalEncode" + args});
        c.push_back(
            {"bench_rs/encode_vs_memcpy_" + km, "BM_OursEncode" + args, "BM_Memcpy" + args});
        c.push_back({"bench_rs/decode1_" + km, "BM_OursDecode" + args + "/1",
                     "BM_IsalDecode" + args + "/1"});
        c.push_back({"bench_rs/recover1_" + km, "BM_OursRecover" + args + "/1",
                     "BM_IsalDecode" + args + "/1"});
        if (m == 1) continue;  // the m-erasure case is the 1-erasure case
        const std::string me = "/" + std::to_string(m);
        c.push_back({"bench_rs/decode" + std::to_string(m) + "_" + km, "BM_OursDecode" + args + me,
                     "BM_IsalDecode" + args + me});
        c.push_back({"bench_rs/recover" + std::to_string(m) + "_" + km,
                     "BM_OursRecover" + args + me, "BM_IsalDecode" + args + me});
    }
    return nimbrel::bench::runWithRatios(argc, argv, c);
}
