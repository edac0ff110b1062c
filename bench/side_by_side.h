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

// Per-iteration times of ours and the reference as counters, and their ratio
// ours / reference, which the caller prints at the end of the run.
inline double report_side_by_side(benchmark::State& state, double ours, double reference) {
    const double n = static_cast<double>(state.iterations());
    const double ratio = reference > 0 ? ours / reference : 0;
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["reference_us"] = reference / n * 1e6;
    state.counters["ours_per_reference"] = ratio;
    return ratio;
}
