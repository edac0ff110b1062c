// A full-screen flip and a full-screen fill at 1080 x 1920 x 32, each timed side by
// side with the plain memory operation it should cost about as much as: every
// iteration runs both, so drift in the machine's speed hits the two alike. Pages live
// in memory and fb_fd is -1, so the pan does nothing and only the copy is measured.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "graphics/raster.h"
#include "graphics/surface.h"
#include "../suites/unit/memory_surface.h"
#include "side_by_side.h"

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 1920;
constexpr size_t kBytes = static_cast<size_t>(kWidth) * kHeight * 4;

struct Frames {
    std::vector<uint8_t> back, page0, page1;
    Frames() : back(kBytes, 1), page0(kBytes, 2), page1(kBytes, 3) {
        attach_memory_surface(kWidth, kHeight, PIXEL_RGBA_8888, back.data(), page0.data(), page1.data());
    }
};

Frames& frames() {
    static Frames f;
    return f;
}

double g_ratio[2];

void report(benchmark::State& state, int slot, double ours, double reference) {
    g_ratio[slot] = report_side_by_side(state, ours, reference);
}

void BM_FlipAgainstMemcpy(benchmark::State& state) {
    Frames& f = frames();
    double ours = 0, reference = 0;
    int page = 0;
    for (auto _ : state) {
        ours += seconds([] { surface_flip(); });
        // The same two destinations in turn, as the flip uses them.
        page = 1 - page;
        uint8_t* dst = page ? f.page1.data() : f.page0.data();
        reference += seconds([&] { memcpy(dst, f.back.data(), kBytes); });
    }
    report(state, 0, ours, reference);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * kBytes));
}

void BM_FillAgainstMemset(benchmark::State& state) {
    Frames& f = frames();
    double ours = 0, reference = 0;
    int v = 0;
    for (auto _ : state) {
        v = (v + 1) & 0xFF;
        ours += seconds([&] {
            surface_set_color(v, 16, 28, 255);
            surface_fill(0, 0, kWidth, kHeight);
        });
        reference += seconds([&] { memset(f.back.data(), v, kBytes); });
    }
    report(state, 1, ours, reference);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * kBytes));
}

BENCHMARK(BM_FlipAgainstMemcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FillAgainstMemset)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("surface_flip / memcpy: %.2fx (goal 1.2x)\n", g_ratio[0]);
    printf("surface_fill / memset: %.2fx (goal 1.5x)\n", g_ratio[1]);
    return 0;
}
