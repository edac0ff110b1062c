// The software rasteriser behind the surface: a single context holding the state the
// program sets once (colour buffer, blending) and the state it changes per draw
// (colour, texture, texturing on or off), and one primitive, the clipped rectangle.
#include "graphics/raster.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "texels are taken eight at a time in a word, the first in its lowest byte");

// Blend factors of OpenGL ES that the context takes besides the source-alpha pair.
namespace {
constexpr unsigned BLEND_ZERO = 0;
constexpr unsigned BLEND_ONE = 1;

// [l, r) x [t, b); empty when l >= r or t >= b.
struct RasterRect {
    int l, t, r, b;
};

bool is_empty(const RasterRect& a) { return a.l >= a.r || a.t >= a.b; }

// Grows a to take in b as well.
void take_in(RasterRect* a, const RasterRect& b) {
    if (is_empty(b)) return;
    if (is_empty(*a)) {
        *a = b;
        return;
    }
    a->l = std::min(a->l, b.l);
    a->t = std::min(a->t, b.t);
    a->r = std::max(a->r, b.r);
    a->b = std::max(a->b, b.b);
}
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
    bool scissor;
    RasterRect scissor_rect;
    // What the colour buffer holds, as far as this context drew it: with `plain` set,
    // every pixel outside `damage` is `plain_pixel`, left by the last opaque fill of
    // the whole buffer. A screen repainted in the same colour is then filled only
    // where it was drawn on.
    bool plain;
    uint32_t plain_pixel;
    RasterRect damage;
    unsigned draws;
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

// Pixels are read and written through memcpy: a descriptor's rows need not be aligned
// to its pixel size, and the copies compile to plain loads and stores.
template <typename Pixel>
inline Pixel load_pixel(const uint8_t* p) {
    Pixel v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename Pixel>
inline void store_pixel(uint8_t* p, Pixel v) {
    memcpy(p, &v, sizeof v);
}

// Fills n 32-bit pixels with one value through the C library's wide fills: memset when
// the four bytes are equal, else the 32-bit wmemset (wchar_t is 32 bits on Linux and
// on Android), which streams stores as memset does.
void fill_run32(uint8_t* p, size_t n, uint32_t v) {
    if ((v & 0xFF) * 0x01010101u == v) {
        memset(p, static_cast<int>(v & 0xFF), n * 4);
        return;
    }
    if constexpr (sizeof(wchar_t) == 4) {
        if (reinterpret_cast<uintptr_t>(p) % alignof(wchar_t) == 0) {
            wmemset(reinterpret_cast<wchar_t*>(p), static_cast<wchar_t>(v), n);
            return;
        }
    }
    for (size_t i = 0; i < n; ++i) store_pixel<uint32_t>(p + 4 * i, v);
}

// Fills n 16-bit pixels: memset when both bytes are equal, else pairs of pixels as
// 32-bit words from the first word boundary on.
void fill_run16(uint8_t* p, size_t n, uint16_t v) {
    if ((v & 0xFF) * 0x0101u == v) {
        memset(p, v & 0xFF, n * 2);
        return;
    }
    if (n && reinterpret_cast<uintptr_t>(p) % 4 == 2) {
        store_pixel<uint16_t>(p, v);
        p += 2;
        --n;
    }
    if (reinterpret_cast<uintptr_t>(p) % 2 == 0) {
        fill_run32(p, n / 2, v | static_cast<uint32_t>(v) << 16);
        if (n % 2) store_pixel<uint16_t>(p + (n - 1) * 2, v);
        return;
    }
    for (size_t i = 0; i < n; ++i) store_pixel<uint16_t>(p + 2 * i, v);
}

int bytes_per_pixel(uint8_t format) {
    switch (format) {
        case PIXEL_RGBA_8888:
            return 4;
        case PIXEL_RGB_565:
            return 2;
        case PIXEL_A_8:
            return 1;
        default:
            return 0;
    }
}

// A descriptor the context can address: known format, pixels present, sizes that fit
// in an int and a stride that reaches at least a whole row.
bool usable(const SurfaceDesc& d) {
    return d.data && (bytes_per_pixel(d.format) != 0 || d.format == PIXEL_A_1) &&
           d.width <= 0x7FFFFFFFu && d.height <= 0x7FFFFFFFu && d.stride >= 0 &&
           static_cast<uint32_t>(d.stride) >= d.width;
}

uint32_t blend_factor(unsigned f, uint32_t src_alpha) {
    switch (f) {
        case BLEND_ZERO:
            return 0;
        case RASTER_SRC_ALPHA:
            return src_alpha;
        case RASTER_ONE_MINUS_SRC_ALPHA:
            return 255 - src_alpha;
        default:
            return 255;  // BLEND_ONE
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
            for (int k = 0; k < 4; ++k)
                out[k] = std::min<uint32_t>(255, div255(f[k] * sf) + div255(d[k] * df));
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
        for (int k = 0; k < 3; ++k)
            out[k] = has_color ? static_cast<uint8_t>(div255(cur[k] * t[k])) : cur[k];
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
            for (int y = 0; y < rows; ++y) fill_run16(first + y * stride_bytes, run, pix);
        } else {
            const uint32_t pix = pack_rgba(col[0], col[1], col[2], col[3]);
            for (int y = 0; y < rows; ++y) fill_run32(first + y * stride_bytes, run, pix);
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

// Glyphs: an alpha texture under replace with source-alpha blending, so a texel of 0
// leaves the pixel, one of 255 sets it to the current colour, and only the others
// blend. Texels are taken eight at a time: a clear word is skipped, a word of only
// 0 and 255 (all of a bitmap font's glyphs) selects per pixel between the pixel and
// the colour without a branch, and only a word with other alphas goes pixel by pixel.
constexpr uint64_t kLowBits = 0x0101010101010101ull;

// True when every byte of w is 0x00 or 0xFF: its bits agree with their neighbours.
inline bool only_clear_or_ink(uint64_t w) {
    return ((w ^ (w >> 1)) & (kLowBits * 0x7F)) == 0;
}

// Over texels that are all 0 or 255, the texel sign-extended is the mask of the
// pixels that take the ink.
template <typename Pixel>
inline void select_ink(uint8_t* dst, const uint8_t* alpha, int count, Pixel ink) {
    for (int k = 0; k < count; ++k) {
        const Pixel mask = static_cast<Pixel>(static_cast<int8_t>(alpha[k]));
        uint8_t* px = dst + k * sizeof(Pixel);
        store_pixel<Pixel>(px, static_cast<Pixel>((load_pixel<Pixel>(px) & ~mask) | (ink & mask)));
    }
}

// The same for eight (or four) texels at once in 16-byte vectors, which the
// compilers' vector extensions turn into SSE2 on the workstation and NEON on the
// phone. As the texels are 0 or 255, a texel widened with its sign is the mask of its
// 16-bit pixel; for 32-bit pixels four texels are repeated in every lane and each lane
// is set where its own byte is.
typedef int8_t Texels8 __attribute__((vector_size(8)));
typedef int16_t Lanes16 __attribute__((vector_size(16)));
typedef uint32_t Lanes32 __attribute__((vector_size(16)));

template <typename Lanes>
inline void select_lanes(uint8_t* dst, Lanes mask, Lanes inks) {
    Lanes d;
    memcpy(&d, dst, sizeof d);
    d = (d & ~mask) | (inks & mask);
    memcpy(dst, &d, sizeof d);
}

inline void select_ink4(uint8_t* dst, const uint8_t* alpha, Lanes32 inks) {
    const Lanes32 own_byte = {0xFFu, 0xFF00u, 0xFF0000u, 0xFF000000u};
    uint32_t four;
    memcpy(&four, alpha, sizeof four);
    select_lanes(dst, reinterpret_cast<Lanes32>(((Lanes32{} + four) & own_byte) == own_byte), inks);
}

inline void select_ink8(uint8_t* dst, const uint8_t* alpha, uint32_t ink) {
    const Lanes32 inks = Lanes32{} + ink;
    select_ink4(dst, alpha, inks);
    select_ink4(dst + 16, alpha + 4, inks);
}

inline void select_ink8(uint8_t* dst, const uint8_t* alpha, uint16_t ink) {
    Texels8 eight;
    memcpy(&eight, alpha, sizeof eight);
    select_lanes(dst, __builtin_convertvector(eight, Lanes16),
                 Lanes16{} + static_cast<int16_t>(ink));
}

// The texels of a row's end, fewer than eight: four at once for 32-bit pixels.
inline void select_rest(uint8_t* dst, const uint8_t* alpha, int count, uint32_t ink) {
    if (count >= 4) {
        select_ink4(dst, alpha, Lanes32{} + ink);
        dst += 16;
        alpha += 4;
        count -= 4;
    }
    select_ink(dst, alpha, count, ink);
}

inline void select_rest(uint8_t* dst, const uint8_t* alpha, int count, uint16_t ink) {
    select_ink(dst, alpha, count, ink);
}

template <typename Pixel>
void blend_texels(const RasterContext* c, uint8_t* dst, const uint8_t* alpha, int count,
                  Pixel ink) {
    const uint8_t* col = c->color8;
    for (int k = 0; k < count; ++k) {
        const uint8_t a = alpha[k];
        uint8_t* px = dst + k * sizeof(Pixel);
        if (a == 255) {
            store_pixel<Pixel>(px, ink);
        } else if (a != 0) {
            const uint8_t frag[4] = {col[0], col[1], col[2], a};
            write_span(c, px, frag, 1);
        }
    }
}

template <typename Pixel>
void fill_alpha_glyph(const RasterContext* c, int l, int t, int r, int b, Pixel ink) {
    const SurfaceDesc& cb = c->color_buffer;
    const SurfaceDesc& tex = c->texture;
    const size_t stride_bytes = static_cast<size_t>(cb.stride) * sizeof(Pixel);
    const int n = r - l;
    for (int y = t; y < b; ++y) {
        uint8_t* row = cb.data + static_cast<size_t>(y) * stride_bytes +
                       static_cast<size_t>(l) * sizeof(Pixel);
        const uint8_t* trow =
            tex.data + static_cast<size_t>(y + c->tex_t) * tex.stride + (l + c->tex_s);
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            memcpy(&w, trow + i, 8);
            if (w == 0) continue;
            uint8_t* dst = row + static_cast<size_t>(i) * sizeof(Pixel);
            if (only_clear_or_ink(w))
                select_ink8(dst, trow + i, ink);
            else
                blend_texels<Pixel>(c, dst, trow + i, 8, ink);
        }
        if (i == n) continue;
        // The rest of the row, shorter than a word: the row's last eight texels
        // shifted down to it, or, in a glyph cut narrower than a word, its bytes put
        // together one by one (a short copy into a word would be read back before
        // its stores have landed).
        const int rest = n - i;
        uint64_t w = 0;
        if (n >= 8) {
            memcpy(&w, trow + n - 8, 8);
            w >>= 8 * (8 - rest);
        } else {
            for (int k = 0; k < rest; ++k) w |= static_cast<uint64_t>(trow[i + k]) << (8 * k);
        }
        if (w == 0) continue;
        uint8_t* dst = row + static_cast<size_t>(i) * sizeof(Pixel);
        if (only_clear_or_ink(w))
            select_rest(dst, trow + i, rest, ink);
        else
            blend_texels<Pixel>(c, dst, trow + i, rest, ink);
    }
}

// The bytes a descriptor's pixels span, from the first to the last row's end.
size_t span_bytes(const SurfaceDesc& d) {
    if (d.width == 0 || d.height == 0) return 0;
    if (d.format == PIXEL_A_1)
        return (((static_cast<size_t>(d.height) - 1) * d.stride + d.width) + 7) / 8;
    return ((static_cast<size_t>(d.height) - 1) * d.stride + d.width) * bytes_per_pixel(d.format);
}

bool overlap(const SurfaceDesc& a, const SurfaceDesc& b) {
    const uintptr_t a0 = reinterpret_cast<uintptr_t>(a.data),
                    b0 = reinterpret_cast<uintptr_t>(b.data);
    return a0 < b0 + span_bytes(b) && b0 < a0 + span_bytes(a);
}

// One-bit glyphs under the same state: each bit set takes the ink, a clear one leaves
// the pixel. Bits are read up to 56 at a time and used eight at a time, each eight
// widened into the lane masks of their pixels; a clear eight is skipped.
inline uint64_t load_bits(const uint8_t* data, size_t bytes, size_t bit) {
    const size_t at = bit >> 3;
    uint64_t w = 0;
    if (at + 8 <= bytes)
        memcpy(&w, data + at, 8);
    else
        for (size_t k = 0; at + k < bytes; ++k) w |= static_cast<uint64_t>(data[at + k]) << (8 * k);
    return w >> (bit & 7);
}

inline void select_bits8(uint8_t* dst, uint32_t bits, uint32_t ink) {
    const Lanes32 low = {1, 2, 4, 8}, high = {16, 32, 64, 128};
    const Lanes32 inks = Lanes32{} + ink, spread = Lanes32{} + bits;
    select_lanes(dst, reinterpret_cast<Lanes32>((spread & low) != 0), inks);
    select_lanes(dst + 16, reinterpret_cast<Lanes32>((spread & high) != 0), inks);
}

inline void select_bits8(uint8_t* dst, uint32_t bits, uint16_t ink) {
    const Lanes16 each = {1, 2, 4, 8, 16, 32, 64, 128};
    const Lanes16 spread = Lanes16{} + static_cast<int16_t>(bits);
    const Lanes16 mask = (spread & each) != 0;
    select_lanes(dst, mask, Lanes16{} + static_cast<int16_t>(ink));
}

template <typename Pixel>
void fill_bit_glyph(const RasterContext* c, int l, int t, int r, int b, Pixel ink) {
    const SurfaceDesc& cb = c->color_buffer;
    const SurfaceDesc& tex = c->texture;
    const size_t tex_bytes = span_bytes(tex);
    const size_t stride_bytes = static_cast<size_t>(cb.stride) * sizeof(Pixel);
    const int n = r - l;
    for (int y = t; y < b; ++y) {
        uint8_t* row = cb.data + static_cast<size_t>(y) * stride_bytes +
                       static_cast<size_t>(l) * sizeof(Pixel);
        const size_t first_bit = static_cast<size_t>(y + c->tex_t) * tex.stride + (l + c->tex_s);
        for (int i = 0; i < n; i += 56) {
            const int count = std::min(56, n - i);
            uint64_t bits =
                load_bits(tex.data, tex_bytes, first_bit + i) & ((uint64_t{1} << count) - 1);
            uint8_t* dst = row + static_cast<size_t>(i) * sizeof(Pixel);
            int k = 0;
            for (; bits && k + 8 <= count; k += 8, bits >>= 8, dst += 8 * sizeof(Pixel))
                if (bits & 0xFF) select_bits8(dst, static_cast<uint32_t>(bits & 0xFF), ink);
            // The last pixels, fewer than eight: one at a time, so nothing past the
            // rectangle is read or written.
            for (; bits; ++k, bits >>= 1, dst += sizeof(Pixel))
                if (bits & 1) store_pixel<Pixel>(dst, ink);
        }
    }
}

// Pixels x0 to x1 of one row through the texture environment and the blend: row and
// trow are the starts of the colour buffer's row and of the texture's row.
void texture_span(const RasterContext* c, uint8_t* row, const uint8_t* trow, int x0, int x1) {
    const int bpp = bytes_per_pixel(c->color_buffer.format);
    const int tbpp = bytes_per_pixel(c->texture.format);
    uint8_t frag[4 * kChunk];
    for (int x = x0; x < x1; x += kChunk) {
        const int n = std::min(kChunk, x1 - x);
        for (int i = 0; i < n; ++i)
            texel_fragment(c, trow + static_cast<size_t>(x + i + c->tex_s) * tbpp, frag + 4 * i);
        write_span(c, row + static_cast<size_t>(x) * bpp, frag, n);
    }
}

// Copies the RGBA texels of a row from its start for as long as they are opaque, sixteen
// at a time, each block's alphas looked at in the registers it is copied through; returns
// how many it copied: n for a row opaque throughout, a multiple of sixteen otherwise.
int copy_opaque_blocks(uint8_t* dst, const uint8_t* src, int n) {
    int i = 0;
    constexpr uint64_t kAlphas = 0xFF000000FF000000u;
    for (; i + 16 <= n; i += 16) {
        Lanes32 a, b, c, d;
        memcpy(&a, src + 4 * i, sizeof a);
        memcpy(&b, src + 4 * i + 16, sizeof b);
        memcpy(&c, src + 4 * i + 32, sizeof c);
        memcpy(&d, src + 4 * i + 48, sizeof d);
        uint64_t halves[2];
        const Lanes32 all = (a & b) & (c & d);
        memcpy(halves, &all, sizeof halves);
        if ((halves[0] & halves[1] & kAlphas) != kAlphas) return i;
        memcpy(dst + 4 * i, &a, sizeof a);
        memcpy(dst + 4 * i + 16, &b, sizeof b);
        memcpy(dst + 4 * i + 32, &c, sizeof c);
        memcpy(dst + 4 * i + 48, &d, sizeof d);
    }
    const int whole = i;
    for (; i < n; ++i)
        if (src[4 * i + 3] != 255) return whole;
    memcpy(dst + 4 * whole, src + 4 * whole, static_cast<size_t>(n - whole) * 4);
    return n;
}

// An image in the colour buffer's own format whose texels replace the pixels is copied
// row by row. A 565 texel has no alpha of its own and takes the current colour's, so
// all of the image replaces or none of it; RGBA texels replace where their alpha does,
// and a row that is not opaque throughout is copied in runs of opaque texels, the rest
// going through the blend. Returns false when the image is no such case.
bool copy_rows(const RasterContext* c, int l, int t, int r, int b) {
    const SurfaceDesc& cb = c->color_buffer;
    const SurfaceDesc& tex = c->texture;
    if (tex.format != cb.format || c->env_mode != RASTER_REPLACE) return false;
    bool every = false;  // every texel replaces, whatever its alpha
    if (tex.format == PIXEL_RGB_565) {
        if (!replaces(c, c->color8[3])) return false;
        every = true;
    } else {
        every = replaces(c, 0) && replaces(c, 255);
        if (!every && !replaces(c, 255)) return false;
    }
    const int bpp = bytes_per_pixel(cb.format);
    const size_t stride_bytes = static_cast<size_t>(cb.stride) * bpp;
    const size_t tstride_bytes = static_cast<size_t>(tex.stride) * bpp;
    int n = r - l;
    int rows = b - t;
    // Whole rows of packed buffers on both sides are one copy, as in the fill. RGBA rows
    // whose alphas decide are copied one at a time, each looked at as it is copied.
    const bool packed =
        static_cast<uint32_t>(n) == cb.width && static_cast<size_t>(cb.stride) == cb.width &&
        static_cast<uint32_t>(n) == tex.width && static_cast<size_t>(tex.stride) == tex.width;
    if (every && packed && static_cast<long long>(n) * rows <= INT_MAX) {
        n *= rows;
        rows = 1;
    }
    for (int y = t; y < t + rows; ++y) {
        uint8_t* row = cb.data + static_cast<size_t>(y) * stride_bytes;
        const uint8_t* trow = tex.data + static_cast<size_t>(y + c->tex_t) * tstride_bytes;
        uint8_t* dst = row + static_cast<size_t>(l) * bpp;
        const uint8_t* src = trow + static_cast<size_t>(l + c->tex_s) * bpp;
        if (every) {
            memcpy(dst, src, static_cast<size_t>(n) * bpp);
            continue;
        }
        int x = copy_opaque_blocks(dst, src, n);
        while (x < n) {
            int end = x;
            while (end < n && src[4 * end + 3] == 255) ++end;
            memcpy(dst + 4 * x, src + 4 * x, static_cast<size_t>(end - x) * 4);
            x = end;
            while (end < n && src[4 * end + 3] != 255) ++end;
            texture_span(c, row, trow, l + x, l + end);
            x = end;
        }
    }
    return true;
}

// The state text is drawn in: an alpha texture replacing the colour's alpha, blended
// by source alpha, so that ink takes the colour and the rest leaves the pixel.
bool glyph_state(const RasterContext* c) {
    return c->env_mode == RASTER_REPLACE && c->blend && c->blend_src == RASTER_SRC_ALPHA &&
           c->blend_dst == RASTER_ONE_MINUS_SRC_ALPHA;
}

// Calls draw with the current colour as a pixel of the colour buffer, opaque.
template <typename Draw>
void with_ink(const RasterContext* c, Draw draw) {
    const uint8_t* col = c->color8;
    if (c->color_buffer.format == PIXEL_RGB_565)
        draw(pack_565(col[0], col[1], col[2]));
    else
        draw(pack_rgba(col[0], col[1], col[2], 255));
}

void fill_textured(const RasterContext* c, int l, int t, int r, int b);

// Draws [l, r) x [t, b) from texels that hold that rectangle's alone, row by row in the
// given format, and frees them.
void fill_from_copy(const RasterContext* c, uint8_t* texels, uint8_t format, int l, int t, int r,
                    int b) {
    RasterContext from = *c;
    from.texture.data = texels;
    from.texture.format = format;
    from.texture.width = static_cast<uint32_t>(r - l);
    from.texture.height = static_cast<uint32_t>(b - t);
    from.texture.stride = r - l;
    from.tex_s = -l;
    from.tex_t = -t;
    fill_textured(&from, l, t, r, b);
    free(texels);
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

    if (tex.format == PIXEL_A_1) {
        if (glyph_state(c) && !overlap(tex, c->color_buffer)) {
            with_ink(c, [&](auto ink) { fill_bit_glyph<decltype(ink)>(c, l, t, r, b, ink); });
            return;
        }
        // Any other state takes the bits as the alphas they stand for.
        const size_t tex_bytes = span_bytes(tex);
        const int w = r - l;
        uint8_t* alpha = static_cast<uint8_t*>(malloc(static_cast<size_t>(w) * (b - t)));
        if (!alpha) return;
        for (int y = t; y < b; ++y) {
            const size_t first_bit =
                static_cast<size_t>(y + c->tex_t) * tex.stride + (l + c->tex_s);
            for (int x = 0; x < w; ++x)
                alpha[static_cast<size_t>(y - t) * w + x] =
                    (load_bits(tex.data, tex_bytes, first_bit + x) & 1) ? 255 : 0;
        }
        fill_from_copy(c, alpha, PIXEL_A_8, l, t, r, b);
        return;
    }

    // An image that is the colour buffer itself (a scroll) would be read where it has
    // been drawn over already: it is drawn from a copy of the texels it reads.
    if (overlap(tex, c->color_buffer)) {
        const int bpp = bytes_per_pixel(tex.format);
        const size_t row_bytes = static_cast<size_t>(r - l) * bpp;
        uint8_t* copy = static_cast<uint8_t*>(malloc(row_bytes * (b - t)));
        if (!copy) return;
        for (int y = t; y < b; ++y)
            memcpy(copy + static_cast<size_t>(y - t) * row_bytes,
                   tex.data + (static_cast<size_t>(y + c->tex_t) * tex.stride + l + c->tex_s) * bpp,
                   row_bytes);
        fill_from_copy(c, copy, tex.format, l, t, r, b);
        return;
    }

    if (tex.format == PIXEL_A_8 && glyph_state(c)) {
        with_ink(c, [&](auto ink) { fill_alpha_glyph<decltype(ink)>(c, l, t, r, b, ink); });
        return;
    }

    if (copy_rows(c, l, t, r, b)) return;

    const SurfaceDesc& cb = c->color_buffer;
    const int bpp = bytes_per_pixel(cb.format);
    const size_t stride_bytes = static_cast<size_t>(cb.stride) * bpp;
    const size_t tstride_bytes = static_cast<size_t>(tex.stride) * bytes_per_pixel(tex.format);
    for (int y = t; y < b; ++y)
        texture_span(c, cb.data + static_cast<size_t>(y) * stride_bytes,
                     tex.data + static_cast<size_t>(y + c->tex_t) * tstride_bytes, l, r);
}

RasterRect whole_buffer(const RasterContext* c) {
    return {0, 0, static_cast<int>(c->color_buffer.width), static_cast<int>(c->color_buffer.height)};
}

// An opaque fill of the whole colour buffer. When the buffer already holds the same
// pixel outside its damage, only the damage is filled; the pixels come out the same.
void fill_whole(RasterContext* c) {
    const SurfaceDesc& cb = c->color_buffer;
    const uint8_t* col = c->color8;
    const uint32_t pixel = cb.format == PIXEL_RGB_565 ? pack_565(col[0], col[1], col[2])
                                                      : pack_rgba(col[0], col[1], col[2], col[3]);
    const RasterRect filled = c->plain && c->plain_pixel == pixel ? c->damage : whole_buffer(c);
    if (!is_empty(filled)) fill_solid(c, filled.l, filled.t, filled.r, filled.b);
    c->plain = true;
    c->plain_pixel = pixel;
    c->damage = RasterRect{0, 0, 0, 0};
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
    c->has_color_buffer =
        buffer && usable(*buffer) && buffer->format != PIXEL_A_8 && buffer->format != PIXEL_A_1;
    if (c->has_color_buffer) c->color_buffer = *buffer;
    // Nothing is known of a buffer's pixels until it is filled whole.
    c->plain = false;
    ++c->draws;
}

void raster_active_texture(RasterContext* c, unsigned unit) {
    // One texture unit exists; any other selection is ignored.
    if (c && unit == 0) c->active_unit = unit;
}

void raster_enable(RasterContext* c, unsigned cap) {
    if (!c) return;
    if (cap == RASTER_BLEND) c->blend = true;
    if (cap == RASTER_TEXTURE_2D) c->texture_2d = true;
    if (cap == RASTER_SCISSOR_TEST) c->scissor = true;
}

void raster_disable(RasterContext* c, unsigned cap) {
    if (!c) return;
    if (cap == RASTER_BLEND) c->blend = false;
    if (cap == RASTER_TEXTURE_2D) c->texture_2d = false;
    if (cap == RASTER_SCISSOR_TEST) c->scissor = false;
}

void raster_scissor(RasterContext* c, int l, int t, int r, int b) {
    if (c) c->scissor_rect = RasterRect{l, t, r, b};
}

void raster_blend_func(RasterContext* c, unsigned src, unsigned dst) {
    if (!c) return;
    auto known = [](unsigned f) {
        return f == BLEND_ZERO || f == BLEND_ONE || f == RASTER_SRC_ALPHA ||
               f == RASTER_ONE_MINUS_SRC_ALPHA;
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
    if (c->scissor) {
        l = std::max(l, c->scissor_rect.l);
        t = std::max(t, c->scissor_rect.t);
        r = std::min(r, c->scissor_rect.r);
        b = std::min(b, c->scissor_rect.b);
    }
    if (l >= r || t >= b) return;
    ++c->draws;
    if (c->texture_2d) {
        if (!c->has_texture) return;
        fill_textured(c, l, t, r, b);
    } else if (l == 0 && t == 0 && r == static_cast<int>(cb.width) &&
               b == static_cast<int>(cb.height) && replaces(c, c->color8[3])) {
        fill_whole(c);
        return;
    } else {
        fill_solid(c, l, t, r, b);
    }
    // Marked after drawing: a repaint that read them before these pixels were marked
    // has at worst taken them as they were.
    if (c->plain) take_in(&c->damage, RasterRect{l, t, r, b});
}

unsigned raster_draw_count(const RasterContext* c) { return c ? c->draws : 0; }
