// Timing for benchmarks that run our code and a reference in the same iteration, so
// drift in the machine's speed hits the two alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// Wall-clock seconds that body takes, with its writes forced out before the clock stops.
template <typename F>
double seconds(F body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs every body once and adds the seconds each took to totals[k]. The body that goes
// first moves on by one with every turn, so no side always runs on caches the other
// has just warmed or evicted.
inline void run_in_turn(size_t turn, double* totals,
                        std::initializer_list<std::function<void()>> bodies) {
    const std::vector<std::function<void()>> list(bodies);
    const size_t n = list.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (turn + k) % n;
        totals[i] += seconds(list[i]);
    }
}

// Per-iteration times of ours and the reference as counters, and their ratio
// ours / reference, which the caller prints at the end of the run.
inline double report_side_by_side(benchmark::State& state, double ours, double reference,
                                  const std::string& name = "reference") {
    const double n = static_cast<double>(state.iterations());
    const double ratio = reference > 0 ? ours / reference : 0;
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters[name + "_us"] = reference / n * 1e6;
    state.counters["ours_per_" + name] = ratio;
    return ratio;
}
