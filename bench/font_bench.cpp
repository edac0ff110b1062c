// The font: unpacking time and memory, and the glyph lookup that every drawn character
// pays for, timed side by side with the first-match search of the code point table
// (a copy of the font, which has no index, is searched that way). Every iteration runs
// both, so drift in the machine's speed hits the two alike.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "../suites/unit/memory_surface.h"
#include "common/types.h"
#include "graphics/font.h"
#include "graphics/surface.h"
#include "side_by_side.h"

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 1920;
constexpr int kChars = 10000;

void append_utf8(std::string* s, uint32_t cp) {
    char bytes[6];
    s->append(bytes, static_cast<size_t>(utf8_encode(cp, bytes)));
}

// Characters spread over the whole table, so the first-match search pays its average
// cost; `ascii_every` > 0 mixes in printable ASCII.
std::vector<std::string> characters(int ascii_every) {
    font_load();
    std::vector<std::string> out;
    for (int k = 0; k < kChars; ++k) {
        std::string s;
        if (ascii_every && k % ascii_every == 0)
            append_utf8(&s, 0x21 + static_cast<uint32_t>(k * 7) % 94);
        else
            append_utf8(&s, default_font->code_points[95 + (k * 7919) % 7445]);
        out.push_back(s);
    }
    return out;
}

size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

double g_load_ms = 0;
double g_load_mb = 0;
double g_ratio[2];

// The lookup's gain: the first-match search's time over the indexed one.
void report(benchmark::State& state, int slot, double ours, double reference) {
    const double ratio = report_side_by_side(state, ours, reference);
    g_ratio[slot] = ratio > 0 ? 1 / ratio : 0;
}

void BM_FontLoad(benchmark::State& state) {
    font_load();
    font_free(default_font);
    double total = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // font_load frees nothing it allocates, so what it holds afterwards is its peak.
        const size_t before = heap_in_use();
        total += seconds([] { font_load(); });
        bytes = heap_in_use() - before;
        state.PauseTiming();
        font_free(default_font);
        state.ResumeTiming();
    }
    font_load();
    g_load_ms = total / static_cast<double>(state.iterations()) * 1e3;
    g_load_mb = static_cast<double>(bytes) / (1 << 20);
    state.counters["load_ms"] = g_load_ms;
    state.counters["heap_MiB"] = g_load_mb;
}

void BM_LookupCjk(benchmark::State& state) {
    const std::vector<std::string> chars = characters(0);
    const BitmapFont linear = *default_font;
    double ours = 0, reference = 0;
    int sink = 0;
    for (auto _ : state) {
        ours += seconds([&] {
            for (const std::string& c : chars) sink += font_glyph_index(c.c_str(), nullptr);
        });
        reference += seconds([&] {
            for (const std::string& c : chars) sink += font_glyph_index(c.c_str(), &linear);
        });
    }
    benchmark::DoNotOptimize(sink);
    report(state, 0, ours, reference);
}

void BM_DrawMixed(benchmark::State& state) {
    const std::vector<std::string> chars = characters(3);
    // Lines of 36 characters, one per text row, over a full-size back buffer.
    std::vector<std::string> lines(1);
    for (const std::string& c : chars) {
        if (lines.back().size() >= 36 * 3) lines.emplace_back();
        lines.back() += c;
    }
    static std::vector<uint8_t> back(static_cast<size_t>(kWidth) * kHeight * 4);
    attach_memory_surface(kWidth, kHeight, PIXEL_RGBA_8888, back.data(), nullptr, nullptr);
    surface_set_color(255, 255, 255, 255);
    BitmapFont* indexed = default_font;
    BitmapFont linear = *default_font;
    auto draw = [&] {
        int row = 0;
        for (const std::string& line : lines) {
            surface_draw_text(0, row_baseline(row), line.c_str());
            row = (row + 1) % (kHeight / ROW_HEIGHT);
        }
    };
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += seconds(draw);
        default_font = &linear;
        reference += seconds(draw);
        default_font = indexed;
    }
    detach_memory_surface();
    report(state, 1, ours, reference);
}

BENCHMARK(BM_FontLoad)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LookupCjk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DrawMixed)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("font_load: %.1f ms (goal under 30 ms), %.1f MiB at its peak, all of it kept\n",
           g_load_ms, g_load_mb);
    printf("CJK lookup, first-match search / indexed: %.0fx (goal at least 50x)\n", g_ratio[0]);
    printf("drawing 10,000 mixed characters, first-match search / indexed: %.1fx\n", g_ratio[1]);
    return 0;
}
