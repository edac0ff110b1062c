// The font: unpacking time and memory; the glyph lookup that every drawn character
// pays for, timed side by side with the first-match search of the code point table
// (a copy of the font, which has no index, is searched that way); and drawing text,
// timed side by side with pixman compositing the same glyphs in the same places as
// masks over a solid colour, in its 8-bit and its 1-bit mask form. Every iteration runs
// both, in turns, so drift in the machine's speed hits the two alike; before timing,
// both draw the text into buffers of their own and the bytes are compared.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../suites/unit/memory_surface.h"
#include "common/types.h"
#include "graphics/font.h"
#include "graphics/surface.h"
#include "pixman_peer.h"
#include "side_by_side.h"
#include "summary.h"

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
std::vector<std::string> characters(int ascii_every, int count = kChars) {
    font_load();
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) {
        std::string s;
        if (ascii_every && k % ascii_every == 0)
            append_utf8(&s, 0x21 + static_cast<uint32_t>(k * 7) % 94);
        else
            append_utf8(&s, default_font->code_points[95 + (k * 7919) % 7445]);
        out.push_back(s);
    }
    return out;
}

// The process's resident bytes: what the font's memory costs, whether it came from
// the heap or from a mapping of its own (whose alignment room is never touched).
size_t resident_bytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
        fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double g_load_ms = 0;
double g_load_mb = 0;
enum Figure { kLookup, kDrawLinear, kDraw32A8, kDraw32A1, kDraw16A8, kDraw16A1, kFigures };
double g_ratio[kFigures];
bool g_same[kFigures];
bool g_checked[kFigures];

// The lookup's gain: the first-match search's time over the indexed one.
void report(benchmark::State& state, int slot, double ours, double reference) {
    const double ratio = report_side_by_side(state, ours, reference);
    g_ratio[slot] = ratio > 0 ? 1 / ratio : 0;
}

void BM_FontLoad(benchmark::State& state) {
    font_load();
    font_free(default_font);
    double total = 0;
    for (auto _ : state) {
        total += seconds([] { font_load(); });
        state.PauseTiming();
        font_free(default_font);
        state.ResumeTiming();
    }
    font_load();
    g_load_ms = total / static_cast<double>(state.iterations()) * 1e3;
    state.counters["load_ms"] = g_load_ms;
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
    report(state, kLookup, ours, reference);
}

// Lines of 36 characters, one per text row; row 54 wraps to row 0 on a 1920-pixel screen.
std::vector<std::string> text_lines(const std::vector<std::string>& chars) {
    std::vector<std::string> lines(1);
    for (const std::string& c : chars) {
        if (lines.back().size() >= 36 * 3) lines.emplace_back();
        lines.back() += c;
    }
    return lines;
}

void BM_DrawMixed(benchmark::State& state) {
    const std::vector<std::string> lines = text_lines(characters(3));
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
    report(state, kDrawLinear, ours, reference);
}

// One glyph in pixman's form: rows padded to whole words, as 8-bit and as 1-bit alpha.
struct PeerGlyph {
    std::vector<uint32_t> a8, a1;
    pixman_image_t* mask8 = nullptr;
    pixman_image_t* mask1 = nullptr;
};

struct Placement {
    int glyph, x, top;
};

// 2,000 characters of mixed text drawn by us, against pixman compositing the same
// glyphs at the same places with OVER through a mask from a solid source.
void draw_against_pixman(benchmark::State& state, uint8_t format, Figure a8_slot, Figure a1_slot) {
    const std::vector<std::string> lines = text_lines(characters(3, 2000));
    const BitmapFont* font = default_font;
    const size_t bytes = static_cast<size_t>(kWidth) * kHeight * pixel_size(format);
    static std::vector<uint8_t> back, peer;
    back.assign(bytes, 0x21);
    peer.assign(bytes, 0x21);
    attach_memory_surface(kWidth, kHeight, format, back.data(), nullptr, nullptr);
    const int rgb[3] = {235, 214, 228};
    surface_set_color(rgb[0], rgb[1], rgb[2], 255);

    std::vector<PeerGlyph> glyphs(font->glyph_count);
    std::vector<Placement> places;
    int row = 0;
    for (const std::string& line : lines) {
        int x = 0;
        const int top = row_baseline(row) - font->baseline_offset;
        for (const char* p = line.c_str(); *p;) {
            uint32_t cp;
            const int n = utf8_decode(&cp, p, strlen(p));
            const int g = font_glyph_index(p, nullptr);
            p += n;
            const int w = font->widths[g], h = font->heights[g];
            PeerGlyph& pg = glyphs[g];
            if (!pg.mask8) {
                const int words8 = (w + 3) / 4, words1 = (w + 31) / 32;
                pg.a8.assign(static_cast<size_t>(words8) * h, 0);
                pg.a1.assign(static_cast<size_t>(words1) * h, 0);
                for (int y = 0; y < h; ++y)
                    for (int xx = 0; xx < w; ++xx) {
                        const uint8_t a = font_ink(font, g, xx, y) ? 0xFF : 0;
                        reinterpret_cast<uint8_t*>(pg.a8.data())[y * words8 * 4 + xx] = a;
                        if (a) pg.a1[static_cast<size_t>(y) * words1 + xx / 32] |= 1u << (xx % 32);
                    }
                pg.mask8 = pixman_image_create_bits(PIXMAN_a8, w, h, pg.a8.data(), words8 * 4);
                pg.mask1 = pixman_image_create_bits(PIXMAN_a1, w, h, pg.a1.data(), words1 * 4);
            }
            places.push_back({g, x, top});
            x += w;
        }
        row = (row + 1) % (kHeight / ROW_HEIGHT);
    }

    auto ours = [&] {
        int r = 0;
        for (const std::string& line : lines) {
            surface_draw_text(0, row_baseline(r), line.c_str());
            r = (r + 1) % (kHeight / ROW_HEIGHT);
        }
    };
    pixman_image_t* solid = pixman_solid(rgb[0], rgb[1], rgb[2], 255);
    const SurfaceDesc back_desc = memory_desc(kWidth, kHeight, back.data(), format);
    const SurfaceDesc peer_desc = memory_desc(kWidth, kHeight, peer.data(), format);
    pixman_image_t* dst = pixman_over(back_desc);
    pixman_image_t* dst_peer = pixman_over(peer_desc);
    auto composite = [&](pixman_image_t* target, bool one_bit) {
        for (const Placement& pl : places) {
            const PeerGlyph& pg = glyphs[pl.glyph];
            pixman_image_composite32(PIXMAN_OP_OVER, solid, one_bit ? pg.mask1 : pg.mask8, target,
                                     0, 0, 0, 0, pl.x, pl.top, font->widths[pl.glyph],
                                     font->heights[pl.glyph]);
        }
    };

    ours();
    for (Figure slot : {a8_slot, a1_slot}) {
        std::fill(peer.begin(), peer.end(), 0x21);
        composite(dst_peer, slot == a1_slot);
        g_checked[slot] = true;
        g_same[slot] = same_bytes(back.data(), peer.data(), bytes);
        if (!g_same[slot])
            state.SkipWithError("our text and pixman's composite drew different bytes");
    }

    double t[3] = {0, 0, 0};
    size_t turn = 0;
    for (auto _ : state)
        run_in_turn(turn++, t,
                    {ours,
                     [&] {
                         composite(dst, false);
                         behind_the_rasteriser();
                     },
                     [&] {
                         composite(dst, true);
                         behind_the_rasteriser();
                     }});

    pixman_image_unref(solid);
    pixman_image_unref(dst);
    pixman_image_unref(dst_peer);
    for (PeerGlyph& pg : glyphs) {
        if (pg.mask8) pixman_image_unref(pg.mask8);
        if (pg.mask1) pixman_image_unref(pg.mask1);
    }
    detach_memory_surface();
    g_ratio[a8_slot] = report_side_by_side(state, t[0], t[1], "pixman_a8");
    g_ratio[a1_slot] = report_side_by_side(state, t[0], t[2], "pixman_a1");
}

void BM_DrawAgainstPixman32(benchmark::State& state) {
    draw_against_pixman(state, PIXEL_RGBA_8888, kDraw32A8, kDraw32A1);
}
void BM_DrawAgainstPixman16(benchmark::State& state) {
    draw_against_pixman(state, PIXEL_RGB_565, kDraw16A8, kDraw16A1);
}

BENCHMARK(BM_FontLoad)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LookupCjk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DrawMixed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DrawAgainstPixman32)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DrawAgainstPixman16)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// font_load as the program meets it, once in a new process whose memory has not been
// touched yet: this program run again with --one-load, which prints the milliseconds
// and the resident bytes the load added (font_load frees nothing it allocates, so what
// it adds is what it keeps). Sets g_load_mb to the median of those.
double fresh_process_load_ms(int runs) {
    std::vector<double> ms, mb;
    for (int i = 0; i < runs; ++i) {
        int out[2];
        if (pipe(out) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char self[] = "/proc/self/exe";
        char flag[] = "--one-load";
        char* argv[] = {self, flag, nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char buf[64] = {0};
        const ssize_t n = rc == 0 ? read(out[0], buf, sizeof buf - 1) : -1;
        close(out[0]);
        if (rc == 0) waitpid(pid, nullptr, 0);
        double load_ms = 0, bytes = 0;
        if (n > 0 && sscanf(buf, "%lf %lf", &load_ms, &bytes) == 2) {
            ms.push_back(load_ms);
            mb.push_back(bytes / (1 << 20));
        }
    }
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    std::sort(mb.begin(), mb.end());
    g_load_mb = mb[mb.size() / 2];
    return ms[ms.size() / 2];
}

const char* same(Figure k) {
    return !g_checked[k] ? "not checked" : g_same[k] ? "same bytes" : "DIFFERENT BYTES";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--one-load") == 0) {
        const size_t before = resident_bytes();
        const double ms = seconds([] { font_load(); }) * 1e3;
        printf("%.3f %zu\n", ms, resident_bytes() - before);
        return 0;
    }
    take_table_flag(&argc, argv);
    const double fresh_ms = fresh_process_load_ms(15);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    char text[64];
    snprintf(text, sizeof text, "%.1f ms in this process, %.1f ms in a new one", g_load_ms,
             fresh_ms);
    summary_figure("font_load", text, "goal under 30 ms");
    snprintf(text, sizeof text, "%.2f MiB", g_load_mb);
    summary_figure("the font's resident memory in a new process, all of it kept", text);
    snprintf(text, sizeof text, "%.0fx", g_ratio[kLookup]);
    summary_figure("CJK lookup, first-match search / indexed", text, "goal at least 50x");
    summary_figure("drawing 10,000 mixed characters, first-match search / indexed",
                   times(g_ratio[kDrawLinear]));
    summary_figure("2,000 mixed glyphs / pixman OVER, a8 mask, solid source, 32 bpp",
                   times(g_ratio[kDraw32A8]), std::string("goal at most 0.7x; ") + same(kDraw32A8));
    summary_figure("2,000 mixed glyphs / pixman OVER, a1 mask, 32 bpp", times(g_ratio[kDraw32A1]),
                   same(kDraw32A1));
    summary_figure("2,000 mixed glyphs / pixman OVER, a8 mask, 16 bpp", times(g_ratio[kDraw16A8]),
                   same(kDraw16A8));
    summary_figure("2,000 mixed glyphs / pixman OVER, a1 mask, 16 bpp", times(g_ratio[kDraw16A1]),
                   same(kDraw16A1));
    for (int k = 0; k < kFigures; ++k)
        if (g_checked[k] && !g_same[k]) return 1;
    return 0;
}
