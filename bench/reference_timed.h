// Timing a reference implementation (CPython, NumPy) beside ours: the command times its own work
// and prints the seconds, which become the benchmark iteration's time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace kvt::bench {

// Runs `cmd` once per iteration and takes the seconds it prints as the iteration's time; a
// benchmark using it registers UseManualTime.
inline void reference_timed(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double seconds = 0;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("python3 did not answer");
    if (p) pclose(p);
    state.SetIterationTime(seconds);
  }
}

}  // namespace kvt::bench
