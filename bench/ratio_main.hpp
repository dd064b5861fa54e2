#pragma once
// Shared main for benchmark programs: runs every registered benchmark, then prints one line per
// comparison: `ratio <benchmark>/<case> <ours / baseline>` from the mean real time per iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace nimbrel::bench {

struct Comparison {
    std::string label;     // e.g. "bench_aead/1168"
    std::string ours;      // benchmark name as registered
    std::string baseline;  // benchmark name as registered
};

class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.iterations > 0) timePerIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> timePerIteration;
};

// A time printed as it stands: `ms <label> <milliseconds per iteration>`.
struct Timing {
    std::string label;
    std::string benchmark;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Comparison>& comparisons,
                         const std::vector<Timing>& timings = {}) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& c : comparisons) {
        auto a = reporter.timePerIteration.find(c.ours);
        auto b = reporter.timePerIteration.find(c.baseline);
        if (a == reporter.timePerIteration.end() || b == reporter.timePerIteration.end() ||
            b->second <= 0)
            continue;
        std::printf("ratio %s %.3f\n", c.label.c_str(), a->second / b->second);
    }
    // Adjusted times are in each benchmark's own unit; these are registered in milliseconds.
    for (const auto& t : timings)
        if (auto it = reporter.timePerIteration.find(t.benchmark);
            it != reporter.timePerIteration.end())
            std::printf("ms %s %.3f\n", t.label.c_str(), it->second);
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

}  // namespace nimbrel::bench
