// Runs every data-path benchmark and ends with one line per target:
//   TARGET <name> ratio=<r> goal=<op><t>
// Usage: gatecam_bench [folder for the file benchmarks, default: current]
#include "benchutil.h"

#include <cstdio>
#include <string>

void runFlimMapBenchmark(); // flim_bench.cpp
// streaming_bench.cpp
extern const char *const streamingChildFlag;
int runStreamingChild(int argc, char **argv);
void runPreparedIntakeBenchmark();
void runStreamingBenchmark(const std::string &folder);

int main(int argc, char **argv)
{
    // The streaming recording's own process (see streaming_bench.cpp).
    if (argc > 1 && std::string(argv[1]) == streamingChildFlag)
        return runStreamingChild(argc, argv);
    const std::string folder = argc > 1 ? argv[1] : ".";
    runMemoryBenchmark(folder); // first, while this process is still small
    runIntakeBenchmark();
    runPreparedIntakeBenchmark();
    runSequenceFileBenchmark(folder);
    runStreamingBenchmark(folder);
    runOmeTiffBenchmark(folder);
    runPadBytesBenchmark();
    runPreviewBenchmark();
    runFlimMapBenchmark();
    for (const bench::Target &t : bench::targets())
        std::printf("TARGET %s ratio=%.3f goal=%s\n", t.name.c_str(), t.ratio, t.goal.c_str());
    return 0;
}
