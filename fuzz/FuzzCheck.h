// A broken promise of the engine found by a fuzz target: named on stderr, then the process stops
// so that libFuzzer (or the replayer under CTest) reports the input.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void fuzzRequire(bool holds, const char* promise) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: broken: %s\n", promise);
    std::abort();
}
