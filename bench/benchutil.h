// Small helpers shared by the benchmarks: best-of timing and the summary lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <fstream>
#include <cstdio>
#include <string>
#include <utility>

#include "recordingfiles.h"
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

// The file writers' baseline: `bytes` from `data` into a new file at `path`
// with write() in pieces of 1 MiB.
inline void writePlain(const std::string &path, const char *data, uint64_t bytes)
{
    constexpr uint64_t piece = uint64_t(1) << 20;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (uint64_t done = 0; done < bytes;) {
        const ssize_t n = ::write(fd, data + done, size_t(std::min(piece, bytes - done)));
        if (n <= 0)
            break;
        done += uint64_t(n);
    }
    ::close(fd);
}

// Best of three turns of two file writers, each after the page cache has
// written back the last one's data, so neither pays for the other's dirty
// pages; each one's file is removed after its turn. First ours, then plain.
template <typename Ours, typename Plain>
std::pair<double, double> alternatingSeconds(Ours &&ours, const std::string &oursFile, Plain &&plain,
                                             const std::string &plainFile)
{
    double oursBest = 1e30, plainBest = 1e30;
    for (int round = 0; round < 3; ++round) {
        ::sync();
        oursBest = std::min(oursBest, bestSeconds(1, ours));
        ::unlink(oursFile.c_str());
        ::sync();
        plainBest = std::min(plainBest, bestSeconds(1, plain));
        ::unlink(plainFile.c_str());
    }
    return {oursBest, plainBest};
}

// Keeps a computed value observable so the work is not optimised away.
inline void keep(const void *p)
{
    asm volatile("" : : "g"(p) : "memory");
}

// The process's peak resident memory so far (VmHWM), in bytes; 0 when unknown.
inline uint64_t peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::istringstream in(line.substr(6));
            uint64_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

// RecordingFiles writing `sequence` under `base` with `options`, against
// write() of the `bytes` at `plainData` into `plainName`, taking turns:
// the best seconds of each; the files' report lines go to `report`.
inline std::pair<double, double> recordingFilesAgainstWrite(const std::string &base,
                                                            const acquisition::RecordingOptions &options,
                                                            const acquisition::FrameSequence &sequence,
                                                            const std::string &oursFile, const std::string &plainName,
                                                            const char *plainData, uint64_t bytes,
                                                            std::ostream &report)
{
    const auto writeOurs = [&] {
        acquisition::RecordingFiles files(base, options);
        files.open(report);
        files.writeFrames(sequence);
        files.close(report);
    };
    const auto writeBaseline = [&] { writePlain(plainName, plainData, bytes); };
    return alternatingSeconds(writeOurs, oursFile, writeBaseline, plainName);
}

} // namespace bench

// Each benchmark prints its figures and adds its target.
void runIntakeBenchmark();
void runMemoryBenchmark(const std::string &folder);
void runSequenceFileBenchmark(const std::string &folder);
void runOmeTiffBenchmark(const std::string &folder);
void runPadBytesBenchmark();
void runPreviewBenchmark();
