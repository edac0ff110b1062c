// The surface's full-screen operations at 1080 x 1920, each timed side by side with
// what it should cost about as much as: the flip of a whole new frame against memcpy,
// the fill against memset and pixman's fill, an opaque image blit against pixman's SRC
// composite, and the root menu's frames against the copy of one frame: a key press
// that moves the highlight, and the whole menu composed afresh. Every iteration runs all sides, in
// turns, so drift in the machine's speed hits them alike. Before timing, pixman and we
// draw the same picture into two buffers and the bytes are compared. Pages live in
// memory and fb_fd is -1, so the pan does nothing and only the copy is measured.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <vector>

#include "../suites/unit/memory_surface.h"
#include "graphics/font.h"
#include "graphics/raster.h"
#include "graphics/surface.h"
#include "pixman_peer.h"
#include "side_by_side.h"
#include "summary.h"
#include "ui/screen.h"

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 1920;

size_t frame_bytes(uint8_t format) {
    return static_cast<size_t>(kWidth) * kHeight * pixel_size(format);
}

struct Frames {
    uint8_t format;
    std::vector<uint8_t> back, page0, page1, peer;
    explicit Frames(uint8_t fmt)
        : format(fmt),
          back(frame_bytes(fmt), 1),
          page0(frame_bytes(fmt), 2),
          page1(frame_bytes(fmt), 3),
          peer(frame_bytes(fmt), 4) {
        attach();
    }
    void attach() {
        attach_memory_surface(kWidth, kHeight, format, back.data(), page0.data(), page1.data());
    }
    SurfaceDesc desc(std::vector<uint8_t>* pixels) const {
        return memory_desc(kWidth, kHeight, pixels->data(), format);
    }
};

Frames& frames(uint8_t format) {
    static Frames f32(PIXEL_RGBA_8888);
    static Frames f16(PIXEL_RGB_565);
    Frames& f = format == PIXEL_RGB_565 ? f16 : f32;
    f.attach();
    return f;
}

enum Figure {
    kFlip,
    kFill32,
    kFill32Pixman,
    kFill16,
    kFill16Pixman,
    kBlit32,
    kBlit16,
    kKeyFrame,
    kFrame,
    kFigures
};
double g_ratio[kFigures];
bool g_same[kFigures];
bool g_checked[kFigures];

void flip_against_memcpy(benchmark::State& state) {
    Frames& f = frames(PIXEL_RGBA_8888);
    const size_t n = frame_bytes(f.format);
    double t[2] = {0, 0};
    int page = 0;
    size_t turn = 0;
    for (auto _ : state) {
        // The same two destinations in turn, as the flip uses them. Setting the colour
        // buffer again says that all of it may have changed, so each flip copies the
        // whole frame.
        run_in_turn(turn++, t,
                    {[] {
                         raster_color_buffer(raster_ctx, &back_buffer);
                         surface_flip();
                     },
                     [&] {
                         page = 1 - page;
                         memcpy(page ? f.page1.data() : f.page0.data(), f.back.data(), n);
                     }});
    }
    g_ratio[kFlip] = report_side_by_side(state, t[0], t[1], "memcpy");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * n));
}

// Ours, the C library's fill of the pattern's width and pixman_fill; the colour's bytes
// differ (the screen background's green and blue), so the fill cannot be a memset of one
// byte. A 32-bit pattern's peer is wmemset (wchar_t is 32 bits on Linux, also on ARM),
// checked to draw the same bytes; the C library has no 16-bit fill, so 16 bpp is set
// beside memset of a byte, which writes as many.
void fill_against_memset_and_pixman(benchmark::State& state, uint8_t format, Figure memset_slot,
                                    Figure pixman_slot) {
    Frames& f = frames(format);
    const size_t n = frame_bytes(format);
    const int stride_words = kWidth * pixel_size(format) / 4;
    const int bpp = pixel_size(format) * 8;

    const bool wide = pixel_size(format) == 4;
    static_assert(sizeof(wchar_t) == 4, "wmemset fills 32-bit words");
    surface_set_color(77, 16, 28, 255);
    surface_fill(0, 0, kWidth, kHeight);
    // The pixel the surface stores for that colour, read back from its own fill; red is
    // its first byte.
    uint32_t pixel = 0;
    memcpy(&pixel, f.back.data(), sizeof pixel);
    auto wide_fill = [&](uint8_t* to, int red) {
        const uint32_t word = (pixel & 0xFFFFFF00u) | static_cast<uint32_t>(red);
        wmemset(reinterpret_cast<wchar_t*>(to), static_cast<wchar_t>(word), n / 4);
    };
    if (wide) {
        std::vector<uint8_t> peer(n);
        wide_fill(peer.data(), 77);
        g_checked[memset_slot] = true;
        g_same[memset_slot] = same_bytes(f.back.data(), peer.data(), n);
        if (!g_same[memset_slot]) state.SkipWithError("the fill and wmemset drew different bytes");
    }
    pixman_fill(reinterpret_cast<uint32_t*>(f.peer.data()), stride_words, bpp, 0, 0, kWidth,
                kHeight, pixman_filler(format, 77, 16, 28));
    g_checked[pixman_slot] = true;
    g_same[pixman_slot] = same_bytes(f.back.data(), f.peer.data(), n);
    if (!g_same[pixman_slot]) state.SkipWithError("the fill and pixman_fill drew different bytes");

    double t[3] = {0, 0, 0};
    int v = 0;
    size_t turn = 0;
    for (auto _ : state) {
        v = (v + 1) & 0xFF;
        run_in_turn(turn++, t,
                    {[&] {
                         surface_set_color(v, 16, 28, 255);
                         surface_fill(0, 0, kWidth, kHeight);
                     },
                     [&] {
                         if (wide)
                             wide_fill(f.back.data(), v);
                         else
                             memset(f.back.data(), v, n);
                         behind_the_rasteriser();
                     },
                     [&] {
                         pixman_fill(reinterpret_cast<uint32_t*>(f.back.data()), stride_words, bpp,
                                     0, 0, kWidth, kHeight, pixman_filler(format, v, 16, 28));
                         behind_the_rasteriser();
                     }});
    }
    g_ratio[memset_slot] = report_side_by_side(state, t[0], t[1], wide ? "wmemset" : "memset");
    g_ratio[pixman_slot] = report_side_by_side(state, t[0], t[2], "pixman");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void fill32(benchmark::State& state) {
    fill_against_memset_and_pixman(state, PIXEL_RGBA_8888, kFill32, kFill32Pixman);
}
void fill16(benchmark::State& state) {
    fill_against_memset_and_pixman(state, PIXEL_RGB_565, kFill16, kFill16Pixman);
}

// A full-screen opaque image in the screen's own format, blitted whole.
void blit_against_pixman_src(benchmark::State& state, uint8_t format, Figure slot) {
    Frames& f = frames(format);
    const size_t n = frame_bytes(format);
    std::vector<uint8_t> pixels(n);
    uint32_t seed = 12345;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        pixels[i] = static_cast<uint8_t>(seed >> 16);
    }
    if (format == PIXEL_RGBA_8888)
        for (size_t i = 3; i < n; i += 4) pixels[i] = 255;
    const SurfaceDesc image = f.desc(&pixels);
    pixman_image_t* src = pixman_over(image);
    pixman_image_t* dst = pixman_over(f.desc(&f.back));
    pixman_image_t* peer = pixman_over(f.desc(&f.peer));

    surface_blit(&image, 0, 0, kWidth, kHeight, 0, 0);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, peer, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
    g_checked[slot] = true;
    g_same[slot] = same_bytes(f.back.data(), f.peer.data(), n);
    if (!g_same[slot]) state.SkipWithError("the blit and pixman's SRC drew different bytes");

    double t[2] = {0, 0};
    size_t turn = 0;
    for (auto _ : state) {
        run_in_turn(turn++, t,
                    {[&] { surface_blit(&image, 0, 0, kWidth, kHeight, 0, 0); },
                     [&] {
                         pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0,
                                                  0, kWidth, kHeight);
                         behind_the_rasteriser();
                     }});
    }
    pixman_image_unref(src);
    pixman_image_unref(dst);
    pixman_image_unref(peer);
    g_ratio[slot] = report_side_by_side(state, t[0], t[1], "pixman");
}

void blit32(benchmark::State& state) {
    blit_against_pixman_src(state, PIXEL_RGBA_8888, kBlit32);
}
void blit16(benchmark::State& state) {
    blit_against_pixman_src(state, PIXEL_RGB_565, kBlit16);
}

// The root menu at 1080 x 1920 with its six items.
void open_root_menu() {
    const char* const items[] = {"- 手机整机测试", "- 手机单项测试", "- 测试报告",
                                 "- 软件版本信息", "- 手机校准信息", "< 关闭手机"};
    font_load();
    snprintf(menu_title, sizeof menu_title, "%s", " Velmora工厂测试模式 ");
    menu_top = 2;
    menu_items = 6;
    for (int i = 0; i < menu_items; ++i)
        snprintf(menu_rows[menu_top + i], MAX_TEXT_COLS, "%s", items[i]);
    show_menu = 1;
    ui_set_text_visible(1);
}

// The root menu, its highlight moved down one item, composed and flipped, against one
// plain copy of the frame: as a key press does (afresh false), or composed afresh as
// when a menu opens over a test's screen (background, title bar, band, six items,
// separator and the flip of all of it).
void root_menu_against_memcpy(benchmark::State& state, bool afresh, Figure slot) {
    Frames& f = frames(PIXEL_RGBA_8888);
    const size_t n = frame_bytes(f.format);
    open_root_menu();
    double t[2] = {0, 0};
    size_t turn = 0;
    for (auto _ : state) {
        menu_sel = (menu_sel + 1) % menu_items;
        run_in_turn(turn++, t,
                    {[afresh] {
                         // Something else drew since: nothing of the last screen is kept.
                         if (afresh) raster_color_buffer(raster_ctx, &back_buffer);
                         ui_compose_and_flip();
                     },
                     [&] { memcpy(f.page0.data(), f.back.data(), n); }});
    }
    g_ratio[slot] = report_side_by_side(state, t[0], t[1], "memcpy");
}

void key_frame_against_memcpy(benchmark::State& state) {
    root_menu_against_memcpy(state, false, kKeyFrame);
}
void menu_frame_against_memcpy(benchmark::State& state) {
    root_menu_against_memcpy(state, true, kFrame);
}

BENCHMARK(flip_against_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(fill32)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(fill16)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(blit32)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(blit16)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(key_frame_against_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(menu_frame_against_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

const char* same(Figure k) {
    return !g_checked[k] ? "not checked" : g_same[k] ? "same bytes" : "DIFFERENT BYTES";
}

}  // namespace

int main(int argc, char** argv) {
    take_table_flag(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    detach_memory_surface();
    summary_heading("1080x1920, ours / reference, measured side by side:");
    summary_figure("whole-frame flip / memcpy, 1080x1920x32", times(g_ratio[kFlip]),
                   "goal at most 1.0x");
    summary_figure("full-screen fill / wmemset, 32 bpp", times(g_ratio[kFill32]),
                   std::string("goal at most 1.05x; ") + same(kFill32));
    summary_figure("full-screen fill / memset of a byte, 16 bpp", times(g_ratio[kFill16]),
                   "goal at most 1.05x");
    summary_figure("full-screen fill / pixman_fill, 32 bpp", times(g_ratio[kFill32Pixman]),
                   same(kFill32Pixman));
    summary_figure("full-screen fill / pixman_fill, 16 bpp", times(g_ratio[kFill16Pixman]),
                   same(kFill16Pixman));
    summary_figure("opaque image blit / pixman SRC, 32 bpp", times(g_ratio[kBlit32]),
                   std::string("goal at most 1.1x; ") + same(kBlit32));
    summary_figure("opaque image blit / pixman SRC, 16 bpp", times(g_ratio[kBlit16]),
                   std::string("goal at most 1.1x; ") + same(kBlit16));
    summary_figure("a key press's frame (compose and flip) / one memcpy of the frame",
                   times(g_ratio[kKeyFrame]));
    summary_figure("a whole menu frame composed afresh / one memcpy of the frame",
                   times(g_ratio[kFrame]));
    for (int k = 0; k < kFigures; ++k)
        if (g_checked[k] && !g_same[k]) return 1;
    return 0;
}
