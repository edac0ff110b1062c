// The rasteriser and the surface's drawing over buffers in memory: fills, clipping,
// blending, glyph textures, blits and page flips.
#include "graphics/raster.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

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
                        EXPECT_EQ(c.at(x, y), white)
                            << "fmt " << int(fmt) << " rect " << r.x1 << "," << r.y1 << "," << r.x2
                            << "," << r.y2 << " at " << x << "," << y;
                    else
                        EXPECT_TRUE(c.untouched(x, y))
                            << "fmt " << int(fmt) << " rect " << r.x1 << "," << r.y1 << "," << r.x2
                            << "," << r.y2 << " at " << x << "," << y;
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
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(px[y * 8 + x], x < 5 ? rgba(255, 0, 0, 255) : kUntouched) << x << "," << y;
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
        {255, 0, 128, 128},   {0, 255, 128, 127},  {200, 100, 0, 100},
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
            EXPECT_EQ(channel(p, ch), k.expect)
                << int(k.src) << " over " << int(k.dst) << " at " << int(k.alpha);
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

// A buffer of bytes with guard bytes on both sides and its pixels starting `skew`
// bytes past an aligned address, so runs meet every alignment the fills care about.
struct Skewed {
    static constexpr size_t kGuard = 64;
    std::vector<uint8_t> bytes;
    size_t skew;
    int w, h, bpp;
    uint8_t format;
    Skewed(uint8_t fmt, int width, int height, size_t skew_bytes)
        : bytes(2 * kGuard + static_cast<size_t>(width) * height * 4 + 8, 0xA5),
          skew(skew_bytes),
          w(width),
          h(height),
          bpp(fmt == PIXEL_RGB_565 ? 2 : 4),
          format(fmt) {}
    uint8_t* pixels() { return bytes.data() + kGuard + skew; }
    uint32_t at(int x, int y) const {
        uint32_t v = 0;
        memcpy(&v, bytes.data() + kGuard + skew + (static_cast<size_t>(y) * w + x) * bpp,
               static_cast<size_t>(bpp));
        return v;
    }
    bool guards_intact() const {
        const size_t end = kGuard + skew + static_cast<size_t>(w) * h * bpp;
        for (size_t i = 0; i < bytes.size(); ++i)
            if ((i < kGuard + skew || i >= end) && bytes[i] != 0xA5) return false;
        return true;
    }
};

uint32_t packed(uint8_t format, int r, int g, int b) {
    if (format == PIXEL_RGB_565)
        return static_cast<uint32_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
    return rgba(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b), 255);
}

TEST(RasterFill, RunsOfEveryStartLengthAndAlignmentTakeThePackedColour) {
    // White has equal bytes in both formats, black only in 565, the background in neither.
    const int colours[][3] = {{255, 255, 255}, {0, 0, 0}, {33, 16, 28}};
    constexpr int kW = 13, kH = 3;
    for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565}) {
        for (size_t skew : {0, 1, 2, 3}) {
            for (const auto& col : colours) {
                for (int x1 = 0; x1 < 4; ++x1) {
                    for (int width = 0; width <= kW - x1; ++width) {
                        // The full-width case fills whole rows, which go as one run.
                        const bool whole = x1 == 0 && width == kW;
                        Skewed buf(fmt, kW, kH, skew);
                        const Rect r = {x1, whole ? 0 : 1, x1 + width, whole ? kH : 2};
                        SurfaceDesc d = memory_desc(kW, kH, buf.pixels(), fmt);
                        attach_memory_surface(kW, kH, fmt, buf.pixels(), nullptr, nullptr);
                        raster_color_buffer(raster_ctx, &d);
                        surface_set_color(col[0], col[1], col[2], 255);
                        surface_fill(r.x1, r.y1, r.x2, r.y2);
                        SCOPED_TRACE(testing::Message()
                                     << "fmt " << int(fmt) << " skew " << skew << " colour "
                                     << col[2] << " x " << x1 << " width " << width);
                        ASSERT_TRUE(buf.guards_intact());
                        for (int y = 0; y < kH; ++y)
                            for (int x = 0; x < kW; ++x) {
                                const bool inside = x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2;
                                const uint32_t untouched =
                                    fmt == PIXEL_RGB_565 ? 0xA5A5u : kUntouched;
                                ASSERT_EQ(buf.at(x, y),
                                          inside ? packed(fmt, col[0], col[1], col[2]) : untouched)
                                    << x << "," << y;
                            }
                        detach_memory_surface();
                    }
                }
            }
        }
    }
}

TEST(RasterFill, AWholeScreenFillCoversWhateverWasDrawnSince) {
    // A repaint in the colour the screen had is filled only where it was drawn on;
    // whatever came in between, every pixel must come out in the fill's colour.
    constexpr int kW = 23, kH = 17;
    const uint8_t glyph[3 * 9] = {255, 0, 255, 0, 0, 255, 255, 255, 0, 128, 0, 0, 0,  255,
                                  0,   0, 0,   9, 0, 0,   0,   255, 0, 0,   0, 0, 255};
    const uint32_t img[2 * 2] = {rgba(1, 2, 3, 255), rgba(4, 5, 6, 0), rgba(7, 8, 9, 100),
                                 rgba(9, 9, 9, 255)};
    const SurfaceDesc glyph_tex = memory_desc(9, 3, const_cast<uint8_t*>(glyph), PIXEL_A_8);
    const SurfaceDesc image = memory_desc(2, 2, const_cast<uint32_t*>(img), PIXEL_RGBA_8888);
    const struct {
        const char* name;
        void (*between)(const SurfaceDesc& glyph_tex, const SurfaceDesc& image);
    } cases[] = {
        {"nothing", [](const SurfaceDesc&, const SurfaceDesc&) {}},
        {"a bar", [](const SurfaceDesc&, const SurfaceDesc&) { surface_fill(0, 0, kW, 5); }},
        {"the last pixel",
         [](const SurfaceDesc&, const SurfaceDesc&) { surface_fill(kW - 1, kH - 1, kW, kH); }},
        {"the first and the last pixel",
         [](const SurfaceDesc&, const SurfaceDesc&) {
             surface_fill(0, 0, 1, 1);
             surface_fill(kW - 1, kH - 1, kW + 9, kH + 9);
         }},
        {"a spot, then one above and left of it",
         [](const SurfaceDesc&, const SurfaceDesc&) {
             surface_fill(10, 10, 11, 11);
             surface_fill(3, 2, 4, 3);
         }},
        {"a glyph cut at the left",
         [](const SurfaceDesc& g, const SurfaceDesc&) { surface_blit(&g, 0, 0, 9, 3, -4, 6); }},
        {"an image cut at the bottom",
         [](const SurfaceDesc&, const SurfaceDesc& i) {
             surface_blit(&i, 0, 0, 2, 2, 10, kH - 1);
         }},
        {"a blended fill of the whole screen",
         [](const SurfaceDesc&, const SurfaceDesc&) {
             surface_set_color(255, 0, 0, 100);
             surface_fill(0, 0, kW, kH);
         }},
        {"a whole screen in another colour, then a spot",
         [](const SurfaceDesc&, const SurfaceDesc&) {
             surface_set_color(0, 0, 255, 255);
             surface_fill(-5, -5, kW + 5, kH + 5);
             surface_fill(3, 3, 4, 4);
         }},
        {"pixels written behind the rasteriser's back, then the buffer set again",
         [](const SurfaceDesc&, const SurfaceDesc&) {
             memset(back_buffer.data, 0x5A, 40);
             raster_color_buffer(raster_ctx, &back_buffer);
         }},
    };
    for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << k.name << ", format " << int(fmt));
            Canvas c(fmt, kW, kH);
            const int repaints[][3] = {{33, 16, 28}, {33, 16, 28}, {62, 30, 51}};
            for (const auto& col : repaints) {
                surface_set_color(col[0], col[1], col[2], 255);
                surface_fill(0, 0, kW, kH);
                for (int y = 0; y < kH; ++y)
                    for (int x = 0; x < kW; ++x)
                        ASSERT_EQ(c.at(x, y), packed(fmt, col[0], col[1], col[2])) << x << "," << y;
                surface_set_color(200, 100, 50, 255);
                k.between(glyph_tex, image);
            }
        }
    }
}

// Textured drawing through the fast paths against the same drawing through the plain
// per-pixel one: with the current colour white and opaque, modulating gives the very
// fragments that replacing does, and modulated rectangles take no fast path.
struct TextureCase {
    const char* name;
    int dx, dy;  // where the texture's top-left lands; off the buffer it is clipped
};

const TextureCase kTexturePlaces[] = {
    {"inside", 1, 1},     {"cut at the left", -5, 2}, {"cut at the right", 9, 0},
    {"cut above", 2, -2}, {"cut below", 0, 4},        {"around the buffer", -3, -1},
};

void draw_texture(const SurfaceDesc& tex, int dx, int dy, unsigned env) {
    raster_bind_texture(raster_ctx, &tex);
    raster_tex_env(raster_ctx, RASTER_TEXTURE_ENV, RASTER_TEXTURE_ENV_MODE, env);
    raster_enable(raster_ctx, RASTER_TEXTURE_2D);
    raster_tex_coord2i(raster_ctx, -dx, -dy);
    raster_recti(raster_ctx, dx, dy, dx + static_cast<int>(tex.width),
                 dy + static_cast<int>(tex.height));
}

// Draws the texture into two copies of one screen, once as given (replace, the current
// colour `ink` with its alpha) and once the plain way, and compares them.
void expect_fast_path_matches_plain_path(const SurfaceDesc& tex, uint8_t fmt, const uint8_t ink[4],
                                         bool blend = true, int kW = 16, int kH = 7) {
    for (const TextureCase& place : kTexturePlaces) {
        SCOPED_TRACE(place.name);
        Skewed fast(fmt, kW, kH, 0), plain(fmt, kW, kH, 0);
        for (size_t i = 0; i < fast.bytes.size(); ++i)
            fast.bytes[i] = plain.bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        const SurfaceDesc fast_desc = memory_desc(kW, kH, fast.pixels(), fmt);
        const SurfaceDesc plain_desc = memory_desc(kW, kH, plain.pixels(), fmt);
        attach_memory_surface(kW, kH, fmt, fast.pixels(), nullptr, nullptr);
        if (!blend) raster_disable(raster_ctx, RASTER_BLEND);
        // The plain path modulates: an alpha texture by the colour itself, a colour
        // texture by white, and an RGBA one by an alpha of one too, as replacing keeps
        // the texel's own.
        const bool is_glyph = tex.format == PIXEL_A_8 || tex.format == PIXEL_A_1;
        const Fixed16 colour[4] = {widen_component(ink[0]), widen_component(ink[1]),
                                   widen_component(ink[2]), widen_component(ink[3])};
        const Fixed16 white[4] = {
            FIXED_ONE, FIXED_ONE, FIXED_ONE,
            tex.format == PIXEL_RGBA_8888 ? FIXED_ONE : widen_component(ink[3])};
        raster_color4xv(raster_ctx, colour);
        draw_texture(tex, place.dx, place.dy, RASTER_REPLACE);
        raster_color_buffer(raster_ctx, &plain_desc);
        raster_color4xv(raster_ctx, is_glyph ? colour : white);
        draw_texture(tex, place.dx, place.dy, RASTER_MODULATE);
        raster_enable(raster_ctx, RASTER_BLEND);
        raster_color_buffer(raster_ctx, &fast_desc);
        EXPECT_EQ(fast.bytes, plain.bytes);
        detach_memory_surface();
    }
}

TEST(RasterTexture, GlyphWordsOfEveryWidthMatchThePlainPath) {
    // Rows: ink and clear mixed, a partial alpha in the first word, one in the last few
    // texels, all clear, all ink, and a run of partial alphas.
    for (int width = 1; width <= 21; ++width) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        constexpr int kRows = 6;
        std::vector<uint8_t> alpha(static_cast<size_t>(width) * kRows);
        for (int x = 0; x < width; ++x) {
            const uint8_t mixed = (x * 7 + 3) % 5 < 2 ? 255 : 0;
            alpha[0 * width + x] = mixed;
            alpha[1 * width + x] = x == 1 ? 128 : mixed;
            alpha[2 * width + x] = x == width - 1 ? 77 : mixed;
            alpha[3 * width + x] = 0;
            alpha[4 * width + x] = 255;
            alpha[5 * width + x] = static_cast<uint8_t>(x * 40 + 1);
        }
        const SurfaceDesc tex = memory_desc(width, kRows, alpha.data(), PIXEL_A_8);
        const uint8_t ink[4] = {201, 143, 182, 255};
        for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565})
            expect_fast_path_matches_plain_path(tex, fmt, ink);
    }
}

TEST(RasterTexture, OneBitGlyphsOfEveryWidthMatchThePlainPath) {
    // Widths past the eight bits taken at once and the 56 read at once; rows of mixed
    // ink, all clear, all ink, and ink in the last bit only. The bits are packed with
    // no padding and no byte to spare after them, so a read past the texture shows.
    for (int width : {1, 3, 7, 8, 9, 15, 18, 29, 55, 56, 57, 64, 70}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        constexpr int kRows = 4;
        std::vector<uint8_t> bits((static_cast<size_t>(width) * kRows + 7) / 8, 0);
        auto set = [&](int x, int y) {
            const size_t bit = static_cast<size_t>(y) * width + x;
            bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        };
        for (int x = 0; x < width; ++x) {
            if ((x * 7 + 3) % 5 < 2) set(x, 0);
            set(x, 2);
        }
        set(width - 1, 3);
        const SurfaceDesc tex = memory_desc(width, kRows, bits.data(), PIXEL_A_1);
        const uint8_t ink[4] = {201, 143, 182, 255};
        for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565})
            expect_fast_path_matches_plain_path(tex, fmt, ink, true, width + 12, 7);
    }
}

TEST(RasterTexture, ImageRowCopiesMatchThePlainPath) {
    constexpr int kIw = 11, kIh = 5;
    std::vector<uint32_t> opaque(kIw * kIh), holes(kIw * kIh), edges(kIw * kIh);
    std::vector<uint16_t> img16(kIw * kIh);
    for (int i = 0; i < kIw * kIh; ++i) {
        const uint8_t v = static_cast<uint8_t>(i * 29 + 5);
        opaque[i] = rgba(v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v ^ 0x5A), 255);
        // Runs of clear, partial and opaque texels of uneven lengths.
        const uint8_t a = i % 7 < 3 ? 255 : i % 7 == 3 ? 0 : static_cast<uint8_t>(i * 13);
        holes[i] = rgba(v, 40, static_cast<uint8_t>(255 - v), a);
        img16[i] = static_cast<uint16_t>(v * 251 + 3);
        // Opaque but for a clear last column and a half-covered first one.
        edges[i] = rgba(v, v, 9, i % kIw == kIw - 1 ? 0 : i % kIw == 0 ? 100 : 255);
    }
    const struct {
        const char* name;
        SurfaceDesc image;
    } images[] = {
        {"opaque RGBA", memory_desc(kIw, kIh, opaque.data(), PIXEL_RGBA_8888)},
        {"RGBA with clear and partial texels",
         memory_desc(kIw, kIh, holes.data(), PIXEL_RGBA_8888)},
        {"RGBA opaque but at its edges", memory_desc(kIw, kIh, edges.data(), PIXEL_RGBA_8888)},
        {"565", memory_desc(kIw, kIh, img16.data(), PIXEL_RGB_565)},
    };
    // Wider than the sixteen texels looked at together, one clear texel a row, at a
    // column that moves from row to row through every place in those sixteen.
    constexpr int kWideW = 37, kWideH = 20;
    std::vector<uint32_t> wide(kWideW * kWideH);
    for (int i = 0; i < kWideW * kWideH; ++i) {
        const int x = i % kWideW, y = i / kWideW;
        wide[i] = rgba(static_cast<uint8_t>(i), 99, static_cast<uint8_t>(x),
                       x == (y * 5 + 2) % kWideW ? 0 : 255);
    }
    const uint8_t opaque_ink[4] = {255, 255, 255, 255}, half_ink[4] = {255, 255, 255, 128};
    for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565})
        expect_fast_path_matches_plain_path(
            memory_desc(kWideW, kWideH, wide.data(), PIXEL_RGBA_8888), fmt, opaque_ink, true, 44,
            24);
    for (const auto& img : images) {
        SCOPED_TRACE(img.name);
        for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565}) {
            SCOPED_TRACE(testing::Message() << "into format " << int(fmt));
            expect_fast_path_matches_plain_path(img.image, fmt, opaque_ink);
            // A 565 image takes the current alpha: half of it blends, nothing is copied.
            expect_fast_path_matches_plain_path(img.image, fmt, half_ink);
            // Without blending every texel replaces, whatever its alpha.
            expect_fast_path_matches_plain_path(img.image, fmt, half_ink, false);
        }
    }
}

TEST(RasterTexture, FullScreenImageIsCopiedWhole) {
    // The image is as wide as the screen and both are packed: one copy of all rows.
    std::vector<uint16_t> img(W * H), screen(W * H, 0);
    for (int i = 0; i < W * H; ++i) img[i] = static_cast<uint16_t>(i * 977 + 1);
    const SurfaceDesc image = memory_desc(W, H, img.data(), PIXEL_RGB_565);
    attach_memory_surface(W, H, PIXEL_RGB_565, screen.data(), nullptr, nullptr);
    surface_set_color(255, 255, 255, 255);
    surface_blit(&image, 0, 0, W, H, 0, 0);
    EXPECT_EQ(screen, img);
    // Shifted down by one row the last image row falls off the screen.
    std::fill(screen.begin(), screen.end(), 0);
    surface_blit(&image, 0, 0, W, H, 0, 1);
    EXPECT_TRUE(std::all_of(screen.begin(), screen.begin() + W, [](uint16_t p) { return p == 0; }));
    EXPECT_TRUE(std::equal(screen.begin() + W, screen.end(), img.begin()));
    detach_memory_surface();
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
    SurfaceDesc images[] = {memory_desc(4, 4, img32, PIXEL_RGBA_8888),
                            memory_desc(4, 4, img16, PIXEL_RGB_565)};
    for (const SurfaceDesc& img : images) {
        Canvas c(img.format);
        surface_set_color(255, 255, 255, 255);
        surface_blit(&img, 1, 2, 2, 2, 5, 3);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                if (x >= 5 && x < 7 && y >= 3 && y < 5) {
                    const int i = (y - 3 + 2) * 4 + (x - 5 + 1);
                    EXPECT_EQ(c.at(x, y), img.format == PIXEL_RGB_565 ? img16[i] : img32[i])
                        << x << "," << y;
                } else {
                    EXPECT_TRUE(c.untouched(x, y)) << x << "," << y;
                }
            }
        }
    }
}

// The back buffer blitted onto itself a few pixels along or across its rows, as a
// scroll does: every pixel comes from where it was before the blit, in each direction,
// whether the rows are opaque throughout or not.
TEST(RasterTexture, BlitOfTheBufferOntoItselfMovesItsPixels) {
    constexpr int kW = 70, kH = 4;
    const struct {
        int x, y;
    } shifts[] = {{3, 0}, {-3, 0}, {17, 0}, {-17, 0}, {0, 1}, {0, -1}, {5, 2}, {-2, -1}};
    for (const auto& shift : shifts) {
        for (const bool holes : {false, true}) {
            SCOPED_TRACE(testing::Message() << "shift " << shift.x << "," << shift.y
                                            << (holes ? ", with clear texels" : ""));
            Canvas c(PIXEL_RGBA_8888, kW, kH);
            for (int i = 0; i < kW * kH; ++i)
                c.px32[i] = rgba(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 5,
                                 holes && i % 29 == 7 ? 0 : 255);
            const std::vector<uint32_t> before = c.px32;
            const SurfaceDesc self = back_buffer;
            const int w = kW - std::abs(shift.x), h = kH - std::abs(shift.y);
            const int dx = std::max(shift.x, 0), dy = std::max(shift.y, 0);
            surface_set_color(255, 255, 255, 255);
            surface_blit(&self, dx - shift.x, dy - shift.y, w, h, dx, dy);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    uint32_t want = before[y * kW + x];
                    if (x >= dx && x < dx + w && y >= dy && y < dy + h) {
                        const uint32_t src = before[(y - shift.y) * kW + x - shift.x];
                        if (channel(src, 3) != 0) want = src;  // a clear texel leaves the pixel
                    }
                    ASSERT_EQ(c.at(x, y), want) << x << "," << y;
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

TEST(RasterState, ScissorLimitsEveryDrawAndTheDrawCountMovesWithDrawing) {
    const uint8_t glyph[4 * 3] = {255, 255, 255, 255, 255, 0, 0, 255, 255, 255, 255, 255};
    const SurfaceDesc glyph_tex = memory_desc(4, 3, const_cast<uint8_t*>(glyph), PIXEL_A_8);
    const struct {
        const char* name;
        Rect scissor;  // x2 <= x1: the scissor test is off
        void (*draw)(const SurfaceDesc& g);
        Rect drawn;  // what the draw covers without a scissor
    } cases[] = {
        {"a fill", {0, 0, 0, 0}, [](const SurfaceDesc&) { surface_fill(1, 1, 4, 3); }, {1, 1, 4, 3}},
        {"a fill cut by the scissor", {2, 0, W, 2},
         [](const SurfaceDesc&) { surface_fill(1, 1, 4, 3); }, {1, 1, 4, 3}},
        {"a whole-screen fill cut by the scissor", {0, 2, W, 4},
         [](const SurfaceDesc&) { surface_fill(0, 0, W, H); }, {0, 0, W, H}},
        {"a whole-screen fill outside the scissor", {0, 2, W, 2},
         [](const SurfaceDesc&) { surface_fill(0, 0, W, H); }, {0, 0, W, H}},
        {"a glyph cut by the scissor", {0, 0, 3, 2},
         [](const SurfaceDesc& g) { surface_blit(&g, 0, 0, 4, 3, 1, 1); }, {1, 1, 5, 4}},
    };
    for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << k.name << ", format " << int(fmt));
            Canvas c(fmt);
            const Rect& sc = k.scissor;
            const bool scissor = sc.x2 > sc.x1;
            raster_scissor(raster_ctx, sc.x1, sc.y1, sc.x2, sc.y2);
            if (scissor) raster_enable(raster_ctx, RASTER_SCISSOR_TEST);
            const unsigned before = raster_draw_count(raster_ctx);
            surface_set_color(255, 255, 255, 255);
            k.draw(glyph_tex);
            raster_disable(raster_ctx, RASTER_SCISSOR_TEST);

            Rect in = k.drawn;
            if (scissor) {
                in = {std::max(in.x1, sc.x1), std::max(in.y1, sc.y1), std::min(in.x2, sc.x2),
                      std::min(in.y2, sc.y2)};
            }
            const bool any = in.x1 < in.x2 && in.y1 < in.y2;
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                    if (x < in.x1 || x >= in.x2 || y < in.y1 || y >= in.y2) {
                        EXPECT_TRUE(c.untouched(x, y)) << x << "," << y;
                    }
                }
            }
            EXPECT_EQ(raster_draw_count(raster_ctx) != before, any);
        }
    }
}

// However much or little was drawn since, every flip shows the whole back buffer: a
// run of draws and flips, checked after every flip, with two pages, with one page
// mapped for both, and with the pages and the back buffer swapped for others between.
TEST(SurfaceFlip, EveryFlipShowsTheWholeBackBuffer) {
    constexpr int kW = 37, kH = 29;
    for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565}) {
        for (int layout = 0; layout < 3; ++layout) {
            SCOPED_TRACE(testing::Message() << "format " << int(fmt) << ", layout " << layout);
            const size_t n = static_cast<size_t>(kW) * kH * 4;
            std::vector<uint8_t> back(n, 0), page0(n, 1), page1(n, 2), back2(n, 3), page2(n, 4);
            attach_memory_surface(kW, kH, fmt, back.data(), page0.data(),
                                  layout == 1 ? page0.data() : page1.data());
            const size_t bytes = static_cast<size_t>(kW) * kH * (fmt == PIXEL_RGB_565 ? 2 : 4);
            uint32_t seed = 12345;
            auto next = [&seed](int m) {
                seed = seed * 1103515245u + 12345u;
                return static_cast<int>((seed >> 16) % static_cast<uint32_t>(m));
            };
            for (int step = 0; step < 200; ++step) {
                const int draws = next(3);  // some flips draw nothing
                for (int d = 0; d < draws; ++d) {
                    surface_set_color(next(256), next(256), next(256), 255);
                    if (next(5) == 0) {
                        surface_fill(0, 0, kW, kH);
                    } else {
                        const int x = next(kW), y = next(kH);
                        surface_fill(x, y, x + 1 + next(kW), y + 1 + next(6));
                    }
                }
                if (layout == 2 && step == 100) {
                    // Another back buffer and another second page, the first still shown.
                    memcpy(back2.data(), back.data(), bytes);
                    back_buffer.data = back2.data();
                    fb_pages[1].data = page2.data();
                    raster_color_buffer(raster_ctx, &back_buffer);
                }
                surface_flip();
                const uint8_t* shown = fb_pages[active_page].data;
                ASSERT_EQ(memcmp(shown, back_buffer.data, bytes), 0) << "after flip " << step;
            }
            detach_memory_surface();
        }
    }
}

}  // namespace
