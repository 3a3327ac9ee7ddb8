// Runs every data-path benchmark and ends with one line per target:
//   TARGET <name> ratio=<r> goal=<op><t>
// Usage: gatecam_bench [folder for the file benchmarks, default: current]
#include "benchutil.h"

#include <cstdio>
#include <string>

void runFlimMapBenchmark(); // flim_bench.cpp

int main(int argc, char **argv)
{
    const std::string folder = argc > 1 ? argv[1] : ".";
    runMemoryBenchmark(folder); // first, while this process is still small
    runIntakeBenchmark();
    runSequenceFileBenchmark(folder);
    runOmeTiffBenchmark(folder);
    runPadBytesBenchmark();
    runPreviewBenchmark();
    runFlimMapBenchmark();
    for (const bench::Target &t : bench::targets())
        std::printf("TARGET %s ratio=%.3f goal=%s\n", t.name.c_str(), t.ratio, t.goal.c_str());
    return 0;
}
