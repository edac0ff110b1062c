// The software rasteriser behind the surface: a single context holding the state the
// program sets once (colour buffer, blending) and the state it changes per draw
// (colour, texture, texturing on or off), and one primitive, the clipped rectangle.
#include "graphics/raster.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

// Blend factors of OpenGL ES that the context takes besides the source-alpha pair.
namespace {
constexpr unsigned BLEND_ZERO = 0;
constexpr unsigned BLEND_ONE = 1;
constexpr unsigned RASTER_MODULATE = 0x2100;
}  // namespace

struct RasterContext {
    SurfaceDesc color_buffer;
    bool has_color_buffer;
    unsigned active_unit;
    bool blend;
    unsigned blend_src;
    unsigned blend_dst;
    bool texture_2d;
    Fixed16 color[4];
    uint8_t color8[4];  // the current colour as 8-bit components, kept in step with color
    unsigned env_mode;
    int tex_s;
    int tex_t;
    SurfaceDesc texture;
    bool has_texture;
};

namespace {

// Rows never need more than this many pixels of scratch for the generic path.
constexpr int kChunk = 256;

uint8_t fixed_to_8(Fixed16 v) {
    if (v <= 0) return 0;
    if (v >= FIXED_ONE) return 255;
    return static_cast<uint8_t>((static_cast<uint32_t>(v) * 255u + 0x8000u) >> 16);
}

// x / 255, rounded, for x in [0, 255 * 255].
inline uint32_t div255(uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

inline uint32_t pack_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    const uint8_t bytes[4] = {r, g, b, a};
    uint32_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

inline uint16_t pack_565(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

inline void unpack_565(uint16_t p, uint32_t out[3]) {
    uint32_t r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
    out[0] = (r << 3) | (r >> 2);
    out[1] = (g << 2) | (g >> 4);
    out[2] = (b << 3) | (b >> 2);
}

// Fills n pixels with one value, a cache line at a time: copies of a fixed-size block
// become wide stores at any optimisation level, not only where loops are vectorised.
template <typename Pixel>
void fill_run(Pixel* p, size_t n, Pixel v) {
    constexpr size_t kBlock = 64 / sizeof(Pixel);
    Pixel block[kBlock];
    for (size_t i = 0; i < kBlock; ++i) block[i] = v;
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) memcpy(p + i, block, sizeof block);
    for (; i < n; ++i) p[i] = v;
}

int bytes_per_pixel(uint8_t format) {
    switch (format) {
        case PIXEL_RGBA_8888: return 4;
        case PIXEL_RGB_565: return 2;
        case PIXEL_A_8: return 1;
        default: return 0;
    }
}

// A descriptor the context can address: known format, pixels present, sizes that fit
// in an int and a stride that reaches at least a whole row.
bool usable(const SurfaceDesc& d) {
    return d.data && bytes_per_pixel(d.format) != 0 && d.width <= 0x7FFFFFFFu &&
           d.height <= 0x7FFFFFFFu && d.stride >= 0 && static_cast<uint32_t>(d.stride) >= d.width;
}

uint32_t blend_factor(unsigned f, uint32_t src_alpha) {
    switch (f) {
        case BLEND_ZERO: return 0;
        case RASTER_SRC_ALPHA: return src_alpha;
        case RASTER_ONE_MINUS_SRC_ALPHA: return 255 - src_alpha;
        default: return 255;  // BLEND_ONE
    }
}

// Writes `count` fragments (RGBA bytes, four per pixel) into one row of the colour
// buffer, blending them with what is there when blending is on.
void write_span(const RasterContext* c, uint8_t* dst, const uint8_t* frag, int count) {
    const bool is565 = c->color_buffer.format == PIXEL_RGB_565;
    for (int i = 0; i < count; ++i) {
        const uint8_t* f = frag + 4 * i;
        uint32_t out[4] = {f[0], f[1], f[2], f[3]};
        if (c->blend) {
            uint32_t d[4];
            if (is565) {
                uint16_t p;
                memcpy(&p, dst + 2 * i, 2);
                unpack_565(p, d);
                d[3] = 255;
            } else {
                for (int k = 0; k < 4; ++k) d[k] = dst[4 * i + k];
            }
            const uint32_t sf = blend_factor(c->blend_src, f[3]);
            const uint32_t df = blend_factor(c->blend_dst, f[3]);
            for (int k = 0; k < 4; ++k) out[k] = std::min<uint32_t>(255, div255(f[k] * sf) + div255(d[k] * df));
        }
        if (is565) {
            const uint16_t p = pack_565(out[0], out[1], out[2]);
            memcpy(dst + 2 * i, &p, 2);
        } else {
            for (int k = 0; k < 4; ++k) dst[4 * i + k] = static_cast<uint8_t>(out[k]);
        }
    }
}

// The fragment that a texel gives under the texture environment.
inline void texel_fragment(const RasterContext* c, const uint8_t* texel, uint8_t out[4]) {
    const uint8_t* cur = c->color8;
    uint8_t t[4];
    bool has_color;
    switch (c->texture.format) {
        case PIXEL_A_8:
            t[0] = t[1] = t[2] = 0;
            t[3] = texel[0];
            has_color = false;
            break;
        case PIXEL_RGB_565: {
            uint16_t p;
            memcpy(&p, texel, 2);
            uint32_t rgb[3];
            unpack_565(p, rgb);
            t[0] = static_cast<uint8_t>(rgb[0]);
            t[1] = static_cast<uint8_t>(rgb[1]);
            t[2] = static_cast<uint8_t>(rgb[2]);
            t[3] = 255;
            has_color = true;
            break;
        }
        default:
            memcpy(t, texel, 4);
            has_color = true;
            break;
    }
    const bool has_alpha = c->texture.format != PIXEL_RGB_565;
    if (c->env_mode == RASTER_MODULATE) {
        for (int k = 0; k < 3; ++k) out[k] = has_color ? static_cast<uint8_t>(div255(cur[k] * t[k])) : cur[k];
        out[3] = has_alpha ? static_cast<uint8_t>(div255(cur[3] * t[3])) : cur[3];
    } else {
        for (int k = 0; k < 3; ++k) out[k] = has_color ? t[k] : cur[k];
        out[3] = has_alpha ? t[3] : cur[3];
    }
}

// True when a fragment of the given alpha simply replaces the destination.
bool replaces(const RasterContext* c, uint8_t alpha) {
    if (!c->blend) return true;
    return blend_factor(c->blend_src, alpha) == 255 && blend_factor(c->blend_dst, alpha) == 0;
}

void fill_solid(const RasterContext* c, int l, int t, int r, int b) {
    const SurfaceDesc& cb = c->color_buffer;
    const int bpp = bytes_per_pixel(cb.format);
    const size_t stride_bytes = static_cast<size_t>(cb.stride) * bpp;
    const size_t w = static_cast<size_t>(r - l);
    uint8_t* first = cb.data + static_cast<size_t>(t) * stride_bytes + static_cast<size_t>(l) * bpp;
    const uint8_t* col = c->color8;

    if (replaces(c, col[3])) {
        // Full rows of a packed buffer are one run; otherwise each row is its own.
        size_t run = w;
        int rows = b - t;
        if (l == 0 && w == cb.width && static_cast<size_t>(cb.stride) == cb.width) {
            run = w * static_cast<size_t>(rows);
            rows = 1;
        }
        if (cb.format == PIXEL_RGB_565) {
            const uint16_t pix = pack_565(col[0], col[1], col[2]);
            for (int y = 0; y < rows; ++y) {
                uint16_t* p = reinterpret_cast<uint16_t*>(first + y * stride_bytes);
                fill_run(p, run, pix);
            }
        } else {
            const uint32_t pix = pack_rgba(col[0], col[1], col[2], col[3]);
            for (int y = 0; y < rows; ++y) {
                uint32_t* p = reinterpret_cast<uint32_t*>(first + y * stride_bytes);
                fill_run(p, run, pix);
            }
        }
        return;
    }

    uint8_t frag[4 * kChunk];
    for (int i = 0; i < kChunk; ++i) memcpy(frag + 4 * i, col, 4);
    for (int y = t; y < b; ++y) {
        uint8_t* row = first + static_cast<size_t>(y - t) * stride_bytes;
        for (size_t x = 0; x < w; x += kChunk) {
            const int n = static_cast<int>(std::min<size_t>(kChunk, w - x));
            write_span(c, row + x * bpp, frag, n);
        }
    }
}

// Glyphs: an alpha texture under replace with source-alpha blending. Most texels are
// fully clear or fully inked, so only the edges pay for a blend.
void fill_alpha_glyph(const RasterContext* c, int l, int t, int r, int b) {
    const SurfaceDesc& cb = c->color_buffer;
    const SurfaceDesc& tex = c->texture;
    const int bpp = bytes_per_pixel(cb.format);
    const size_t stride_bytes = static_cast<size_t>(cb.stride) * bpp;
    const uint8_t* col = c->color8;
    const uint32_t solid32 = pack_rgba(col[0], col[1], col[2], 255);
    const uint16_t solid16 = pack_565(col[0], col[1], col[2]);
    for (int y = t; y < b; ++y) {
        uint8_t* row = cb.data + static_cast<size_t>(y) * stride_bytes;
        const uint8_t* trow = tex.data + static_cast<size_t>(y + c->tex_t) * tex.stride + (l + c->tex_s);
        for (int x = l; x < r; ++x) {
            const uint8_t a = trow[x - l];
            if (a == 0) continue;
            uint8_t* px = row + static_cast<size_t>(x) * bpp;
            if (a == 255) {
                if (bpp == 2)
                    memcpy(px, &solid16, 2);
                else
                    memcpy(px, &solid32, 4);
                continue;
            }
            const uint8_t frag[4] = {col[0], col[1], col[2], a};
            write_span(c, px, frag, 1);
        }
    }
}

void fill_textured(const RasterContext* c, int l, int t, int r, int b) {
    const SurfaceDesc& tex = c->texture;
    // Only pixels whose texel lies inside the texture are drawn.
    const long long tl = std::max<long long>(l, -static_cast<long long>(c->tex_s));
    const long long tt = std::max<long long>(t, -static_cast<long long>(c->tex_t));
    const long long tr = std::min<long long>(r, static_cast<long long>(tex.width) - c->tex_s);
    const long long tb = std::min<long long>(b, static_cast<long long>(tex.height) - c->tex_t);
    if (tl >= tr || tt >= tb) return;
    l = static_cast<int>(tl);
    t = static_cast<int>(tt);
    r = static_cast<int>(tr);
    b = static_cast<int>(tb);

    if (tex.format == PIXEL_A_8 && c->env_mode == RASTER_REPLACE && c->blend &&
        c->blend_src == RASTER_SRC_ALPHA && c->blend_dst == RASTER_ONE_MINUS_SRC_ALPHA) {
        fill_alpha_glyph(c, l, t, r, b);
        return;
    }

    const SurfaceDesc& cb = c->color_buffer;
    const int bpp = bytes_per_pixel(cb.format);
    const int tbpp = bytes_per_pixel(tex.format);
    const size_t stride_bytes = static_cast<size_t>(cb.stride) * bpp;
    const size_t tstride_bytes = static_cast<size_t>(tex.stride) * tbpp;
    uint8_t frag[4 * kChunk];
    for (int y = t; y < b; ++y) {
        uint8_t* row = cb.data + static_cast<size_t>(y) * stride_bytes;
        const uint8_t* trow = tex.data + static_cast<size_t>(y + c->tex_t) * tstride_bytes;
        for (int x = l; x < r; x += kChunk) {
            const int n = std::min(kChunk, r - x);
            for (int i = 0; i < n; ++i)
                texel_fragment(c, trow + static_cast<size_t>(x + i + c->tex_s) * tbpp, frag + 4 * i);
            write_span(c, row + static_cast<size_t>(x) * bpp, frag, n);
        }
    }
}

}  // namespace

RasterContext* raster_create() {
    RasterContext* c = static_cast<RasterContext*>(calloc(1, sizeof(RasterContext)));
    if (!c) return nullptr;
    c->blend_src = BLEND_ONE;
    c->blend_dst = BLEND_ZERO;
    c->env_mode = RASTER_MODULATE;
    const Fixed16 white[4] = {FIXED_ONE, FIXED_ONE, FIXED_ONE, FIXED_ONE};
    raster_color4xv(c, white);
    return c;
}

void raster_color_buffer(RasterContext* c, const SurfaceDesc* buffer) {
    if (!c) return;
    c->has_color_buffer = buffer && usable(*buffer) && buffer->format != PIXEL_A_8;
    if (c->has_color_buffer) c->color_buffer = *buffer;
}

void raster_active_texture(RasterContext* c, unsigned unit) {
    // One texture unit exists; any other selection is ignored.
    if (c && unit == 0) c->active_unit = unit;
}

void raster_enable(RasterContext* c, unsigned cap) {
    if (!c) return;
    if (cap == RASTER_BLEND) c->blend = true;
    if (cap == RASTER_TEXTURE_2D) c->texture_2d = true;
}

void raster_disable(RasterContext* c, unsigned cap) {
    if (!c) return;
    if (cap == RASTER_BLEND) c->blend = false;
    if (cap == RASTER_TEXTURE_2D) c->texture_2d = false;
}

void raster_blend_func(RasterContext* c, unsigned src, unsigned dst) {
    if (!c) return;
    auto known = [](unsigned f) {
        return f == BLEND_ZERO || f == BLEND_ONE || f == RASTER_SRC_ALPHA || f == RASTER_ONE_MINUS_SRC_ALPHA;
    };
    if (!known(src) || !known(dst)) return;
    c->blend_src = src;
    c->blend_dst = dst;
}

void raster_color4xv(RasterContext* c, const Fixed16 rgba[4]) {
    if (!c || !rgba) return;
    for (int k = 0; k < 4; ++k) {
        c->color[k] = rgba[k];
        c->color8[k] = fixed_to_8(rgba[k]);
    }
}

void raster_tex_env(RasterContext* c, unsigned target, unsigned pname, unsigned param) {
    if (!c || target != RASTER_TEXTURE_ENV || pname != RASTER_TEXTURE_ENV_MODE) return;
    if (param == RASTER_REPLACE || param == RASTER_MODULATE) c->env_mode = param;
}

// Screen-aligned one-to-one mapping is the only coordinate mode this context draws
// with, so there is nothing to record.
void raster_tex_gen(RasterContext*, unsigned, unsigned, unsigned) {}

void raster_tex_coord2i(RasterContext* c, int s, int t) {
    if (!c) return;
    c->tex_s = s;
    c->tex_t = t;
}

void raster_bind_texture(RasterContext* c, const SurfaceDesc* texture) {
    if (!c) return;
    c->has_texture = texture && usable(*texture);
    if (c->has_texture) c->texture = *texture;
}

void raster_recti(RasterContext* c, int l, int t, int r, int b) {
    if (!c || !c->has_color_buffer) return;
    const SurfaceDesc& cb = c->color_buffer;
    l = std::max(l, 0);
    t = std::max(t, 0);
    r = std::min(r, static_cast<int>(cb.width));
    b = std::min(b, static_cast<int>(cb.height));
    if (l >= r || t >= b) return;
    if (c->texture_2d) {
        if (c->has_texture) fill_textured(c, l, t, r, b);
        return;
    }
    fill_solid(c, l, t, r, b);
}
