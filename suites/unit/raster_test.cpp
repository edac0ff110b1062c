// The rasteriser and the surface's drawing over buffers in memory: fills, clipping,
// blending, glyph textures, blits and page flips.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "graphics/raster.h"
#include "graphics/surface.h"
#include "memory_surface.h"

namespace {

constexpr int W = 8;
constexpr int H = 6;
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// A back buffer in memory with the context set up as the surface sets it up.
struct Canvas {
    std::vector<uint32_t> px32;
    std::vector<uint16_t> px16;
    uint8_t format;

    explicit Canvas(uint8_t fmt, int w = W, int h = H) : format(fmt) {
        void* data;
        if (fmt == PIXEL_RGB_565) {
            px16.assign(static_cast<size_t>(w) * h, static_cast<uint16_t>(kUntouched));
            data = px16.data();
        } else {
            px32.assign(static_cast<size_t>(w) * h, kUntouched);
            data = px32.data();
        }
        attach_memory_surface(w, h, fmt, data, nullptr, nullptr);
    }
    ~Canvas() { detach_memory_surface(); }

    uint32_t at(int x, int y) const {
        const size_t i = static_cast<size_t>(y) * back_buffer.width + x;
        return format == PIXEL_RGB_565 ? px16[i] : px32[i];
    }
    bool untouched(int x, int y) const {
        return at(x, y) == (format == PIXEL_RGB_565 ? (kUntouched & 0xFFFF) : kUntouched);
    }
};

uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    const uint8_t bytes[4] = {r, g, b, a};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

uint8_t channel(uint32_t pixel, int k) {
    uint8_t bytes[4];
    memcpy(bytes, &pixel, 4);
    return bytes[k];
}

struct Rect {
    int x1, y1, x2, y2;
};

TEST(RasterFill, CoversExactlyTheRectangleInsideTheBuffer) {
    const Rect cases[] = {
        {0, 0, W, H},          // the whole buffer
        {2, 1, 5, 4},          // inside
        {-3, 2, 2, 3},         // past the left edge
        {6, 2, 20, 4},         // past the right edge
        {1, -5, 3, 2},         // past the top
        {1, 4, 3, 99},         // past the bottom
        {-10, -10, 100, 100},  // around the buffer
        {W, 0, W + 4, H},      // wholly right of it
        {0, -4, W, 0},         // wholly above it
        {3, 3, 3, 5},          // no width
        {3, 3, 5, 3},          // no height
        {5, 1, 2, 4},          // right edge before left
        {2, 4, 5, 1},          // bottom edge before top
    };
    for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565}) {
        for (const Rect& r : cases) {
            Canvas c(fmt);
            surface_set_color(255, 255, 255, 255);
            surface_fill(r.x1, r.y1, r.x2, r.y2);
            const uint32_t white = fmt == PIXEL_RGB_565 ? 0xFFFFu : 0xFFFFFFFFu;
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                    const bool inside = x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2;
                    if (inside)
                        EXPECT_EQ(c.at(x, y), white) << "fmt " << int(fmt) << " rect " << r.x1 << "," << r.y1
                                                     << "," << r.x2 << "," << r.y2 << " at " << x << "," << y;
                    else
                        EXPECT_TRUE(c.untouched(x, y)) << "fmt " << int(fmt) << " rect " << r.x1 << "," << r.y1
                                                       << "," << r.x2 << "," << r.y2 << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(RasterFill, ClipsToAStrideWiderThanTheRows) {
    // The buffer's rows are 8 pixels apart but only 5 belong to the picture.
    std::vector<uint32_t> px(8 * 3, kUntouched);
    SurfaceDesc d = memory_desc(5, 3, px.data(), PIXEL_RGBA_8888);
    d.stride = 8;
    RasterContext* c = raster_create();
    raster_color_buffer(c, &d);
    const Fixed16 red[4] = {FIXED_ONE, 0, 0, FIXED_ONE};
    raster_color4xv(c, red);
    raster_recti(c, 0, 0, 100, 100);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(px[y * 8 + x], x < 5 ? rgba(255, 0, 0, 255) : kUntouched) << x << "," << y;
    free(c);
}

TEST(RasterFill, WideningKeepsEveryComponentValue) {
    Canvas c(PIXEL_RGBA_8888);
    for (int v = 0; v < 256; ++v) {
        surface_set_color(v, 255 - v, v, 255);
        surface_fill(0, 0, 1, 1);
        ASSERT_EQ(c.at(0, 0), rgba(v, 255 - v, v, 255)) << v;
    }
    EXPECT_EQ(widen_component(0), 1);
    EXPECT_EQ(widen_component(255), FIXED_ONE);
}

TEST(RasterFill, BlendsBySourceAlpha) {
    struct Case {
        uint8_t src, dst, alpha, expect;
    };
    const Case cases[] = {
        {255, 0, 128, 128}, {0, 255, 128, 127}, {200, 100, 0, 100},
        {200, 100, 255, 200}, {255, 255, 77, 255}, {90, 30, 51, 42},  // 90*.2 + 30*.8
    };
    for (const Case& k : cases) {
        Canvas c(PIXEL_RGBA_8888);
        surface_set_color(k.dst, k.dst, k.dst, 255);
        surface_fill(0, 0, W, H);
        surface_set_color(k.src, k.src, k.src, k.alpha);
        surface_fill(1, 1, 3, 3);
        const uint32_t p = c.at(2, 2);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_EQ(channel(p, ch), k.expect) << int(k.src) << " over " << int(k.dst) << " at " << int(k.alpha);
        EXPECT_EQ(c.at(0, 0), rgba(k.dst, k.dst, k.dst, 255));
    }
}

TEST(RasterFill, PacksRgb565) {
    struct Case {
        int r, g, b;
        uint16_t expect;
    };
    const Case cases[] = {
        {255, 255, 255, 0xFFFF}, {255, 0, 0, 0xF800}, {0, 255, 0, 0x07E0},
        {0, 0, 255, 0x001F},     {0, 0, 0, 0x0000},   {33, 16, 28, 0x2083},
    };
    for (const Case& k : cases) {
        Canvas c(PIXEL_RGB_565);
        surface_set_color(k.r, k.g, k.b, 255);
        surface_fill(0, 0, W, H);
        EXPECT_EQ(c.at(W - 1, H - 1), k.expect) << k.r << "," << k.g << "," << k.b;
    }
}

TEST(RasterTexture, AlphaGlyphTakesTheCurrentColour) {
    // One glyph row: clear, ink, half ink, ink. Blitting it past the buffer's right
    // edge and asking for more than the image holds must touch nothing else.
    const uint8_t glyph[2 * 4] = {0, 255, 128, 255, 255, 0, 0, 0};
    SurfaceDesc tex = memory_desc(4, 2, const_cast<uint8_t*>(glyph), PIXEL_A_8);
    for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565}) {
        Canvas c(fmt);
        surface_set_color(0, 0, 0, 255);
        surface_fill(0, 0, W, H);
        surface_set_color(255, 0, 0, 255);
        surface_blit(&tex, 0, 0, 10, 10, 5, 1);
        const uint32_t red = fmt == PIXEL_RGB_565 ? 0xF800u : rgba(255, 0, 0, 255);
        const uint32_t black = fmt == PIXEL_RGB_565 ? 0u : rgba(0, 0, 0, 255);
        const uint32_t half = fmt == PIXEL_RGB_565 ? (16u << 11) : rgba(128, 0, 0, 191);
        EXPECT_EQ(c.at(5, 1), black);
        EXPECT_EQ(c.at(6, 1), red);
        EXPECT_EQ(c.at(7, 1), half);
        EXPECT_EQ(c.at(5, 2), red);
        EXPECT_EQ(c.at(6, 2), black);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_EQ(c.at(x, y), black) << x << "," << y;
        for (int x = 5; x < W; ++x) EXPECT_EQ(c.at(x, 3), black) << "below the glyph at " << x;
        // A fill after textured drawing takes the plain colour again.
        surface_fill(0, 0, 1, 1);
        EXPECT_EQ(c.at(0, 0), red);
    }
}

TEST(RasterTexture, BlitCopiesTheRegionAtItsOffset) {
    uint32_t img32[4 * 4];
    uint16_t img16[4 * 4];
    for (int i = 0; i < 16; ++i) {
        img32[i] = rgba(static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i), 7, 255);
        img16[i] = static_cast<uint16_t>(((i + 1) << 11) | (i << 5) | (31 - i));
    }
    SurfaceDesc images[] = {memory_desc(4, 4, img32, PIXEL_RGBA_8888), memory_desc(4, 4, img16, PIXEL_RGB_565)};
    for (const SurfaceDesc& img : images) {
        Canvas c(img.format);
        surface_set_color(255, 255, 255, 255);
        surface_blit(&img, 1, 2, 2, 2, 5, 3);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                if (x >= 5 && x < 7 && y >= 3 && y < 5) {
                    const int i = (y - 3 + 2) * 4 + (x - 5 + 1);
                    EXPECT_EQ(c.at(x, y), img.format == PIXEL_RGB_565 ? img16[i] : img32[i]) << x << "," << y;
                } else {
                    EXPECT_TRUE(c.untouched(x, y)) << x << "," << y;
                }
            }
        }
    }
}

TEST(RasterTexture, NullImageDrawsNothing) {
    Canvas c(PIXEL_RGBA_8888);
    surface_set_color(255, 255, 255, 255);
    surface_blit(nullptr, 0, 0, W, H, 0, 0);
    EXPECT_EQ(image_width(nullptr), 0);
    EXPECT_EQ(image_height(nullptr), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) EXPECT_TRUE(c.untouched(x, y));
}

TEST(RasterState, DrawsNothingWithoutAColourBuffer) {
    RasterContext* c = raster_create();
    const Fixed16 white[4] = {FIXED_ONE, FIXED_ONE, FIXED_ONE, FIXED_ONE};
    raster_color4xv(c, white);
    raster_recti(c, 0, 0, 10, 10);  // must not crash
    raster_recti(nullptr, 0, 0, 10, 10);
    SurfaceDesc none = memory_desc(W, H, nullptr, PIXEL_RGBA_8888);
    raster_color_buffer(c, &none);
    raster_recti(c, 0, 0, 10, 10);
    free(c);
}

TEST(SurfaceFlip, AlternatesPagesAndKeepsTheBackBuffer) {
    Canvas c(PIXEL_RGBA_8888);
    std::vector<uint32_t> page0(W * H, 0), page1(W * H, 0);
    fb_pages[0] = memory_desc(W, H, page0.data(), PIXEL_RGBA_8888);
    fb_pages[1] = memory_desc(W, H, page1.data(), PIXEL_RGBA_8888);
    active_page = 0;

    surface_set_color(255, 0, 0, 255);
    surface_fill(0, 0, W, H);
    surface_flip();
    EXPECT_EQ(active_page, 1);
    EXPECT_EQ(page1[W * H - 1], rgba(255, 0, 0, 255));
    EXPECT_EQ(page0[0], 0u);

    surface_set_color(0, 255, 0, 255);
    surface_fill(0, 0, 1, 1);
    surface_flip();
    EXPECT_EQ(active_page, 0);
    EXPECT_EQ(page0[0], rgba(0, 255, 0, 255));
    EXPECT_EQ(page0[1], rgba(255, 0, 0, 255)) << "the next frame is drawn on the previous one";
    EXPECT_EQ(page1[0], rgba(255, 0, 0, 255));

    surface_flip();
    EXPECT_EQ(active_page, 1);
    EXPECT_EQ(page1[0], rgba(0, 255, 0, 255));
    fb_pages[0] = fb_pages[1] = memory_desc(0, 0, nullptr, PIXEL_RGBA_8888);
}

TEST(SurfaceFlip, DoesNothingWithoutPagesOrBackBuffer) {
    Canvas c(PIXEL_RGBA_8888);
    std::vector<uint32_t> page(W * H, 0);
    back_buffer.data = nullptr;
    fb_pages[0] = fb_pages[1] = memory_desc(W, H, page.data(), PIXEL_RGBA_8888);
    surface_flip();
    surface_flip();
    for (uint32_t p : page) EXPECT_EQ(p, 0u);
    fb_pages[0] = fb_pages[1] = memory_desc(W, H, nullptr, PIXEL_RGBA_8888);
    back_buffer.data = reinterpret_cast<uint8_t*>(c.px32.data());
    surface_flip();  // must not crash
}

}  // namespace
