// A failed check in a fuzzer: the condition is printed and the run aborts, so
// libFuzzer keeps the input that broke it as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                     \
    do {                                                                                                          \
        if (!(condition)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                    \
            std::abort();                                                                                         \
        }                                                                                                         \
    } while (false)
