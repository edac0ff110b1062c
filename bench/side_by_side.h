// Timing for benchmarks that run our code and a reference in the same iteration, so
// drift in the machine's speed hits the two alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

// Wall-clock seconds that body takes, with its writes forced out before the clock stops.
template <typename F>
double seconds(F body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
