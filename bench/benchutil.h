// Small helpers shared by the benchmarks: best-of timing and the summary lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

template <typename F>
double bestSeconds(int repeats, F &&run)
{
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

struct Target {
    std::string name;
    double ratio;
    std::string goal; // e.g. ">=1.0"
};

// Collected while the benchmarks run, printed at the end.
inline std::vector<Target> &targets()
{
    static std::vector<Target> list;
    return list;
}

inline void addTarget(const std::string &name, double ratio, const std::string &goal)
{
    targets().push_back({name, ratio, goal});
}

// Keeps a computed value observable so the work is not optimised away.
inline void keep(const void *p)
{
    asm volatile("" : : "g"(p) : "memory");
}

} // namespace bench

// Each benchmark prints its figures and adds its target.
void runIntakeBenchmark();
void runMemoryBenchmark(const std::string &folder);
void runSequenceFileBenchmark(const std::string &folder);
void runOmeTiffBenchmark(const std::string &folder);
void runPadBytesBenchmark();
void runPreviewBenchmark();
