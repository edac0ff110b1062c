// The built-in bitmap font: the glyphs' one-bit images, unpacked from the compiled-in
// run-length stream when the program is built and read in place (or unpacked at load
// should they not match), UTF-8 decoding, the glyph lookup and text drawing.
#include "graphics/font.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "graphics/surface.h"
#include "platform/log.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the code point table is read in place as little-endian words");

BitmapFont* default_font = nullptr;

const Utf8Row utf8_table[7] = {
    {0x80, 0x00, 0x7F, 0},
    {0xE0, 0xC0, 0x7FF, 0x80},
    {0xF0, 0xE0, 0xFFFF, 0x800},
    {0xF8, 0xF0, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0},
};

namespace {

constexpr size_t kHeaderBytes = 5 * 4;
// Glyph indices are kept in 16 bits in the lookup index.
constexpr uint32_t kMaxGlyphs = 0xFFFF;
constexpr uint16_t kNoGlyph = 0xFFFF;

// The lookup index of the font font_load built. It answers what the
// first-match search of the code point table would: the lowest index holding a code
// point. The Basic Multilingual Plane is a table of blocks; anything above it (no
// glyph of the shipped font) is a sorted list.
struct GlyphIndex {
    const BitmapFont* font = nullptr;
    // The Basic Multilingual Plane in blocks of 256 code points: for each high byte the
    // number of its block in bmp plus one (0: no glyph in it), and the blocks that hold
    // glyphs back to back. The shipped font's glyphs lie in under a hundred of the 256.
    std::array<uint16_t, 256> bmp_block{};
    std::vector<uint16_t> bmp;
    std::vector<std::pair<uint32_t, uint16_t>> upper;
    // Per glyph, the rows that hold ink, found the first time the glyph is drawn:
    // kRowsKnown | first | end << 8 for rows [first, end) (heights fit in a byte); 0
    // until then. Drawing only
    // those rows leaves the same pixels, as a clear texel changes nothing. Atomic, as
    // two threads may draw the same glyph for the first time at once.
    std::unique_ptr<std::atomic<uint32_t>[]> ink_rows;
};
GlyphIndex s_index;
constexpr uint32_t kRowsKnown = 0x10000;

// The texture record refilled for every glyph drawn.
SurfaceDesc s_glyph_texture;

uint32_t read_u32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void build_index(const BitmapFont& font) {
    s_index.font = &font;
    s_index.ink_rows.reset(new std::atomic<uint32_t>[font.glyph_count]());
    s_index.bmp_block.fill(0);
    uint16_t blocks = 0;
    for (uint32_t i = 0; i < font.glyph_count; ++i) {
        const uint32_t cp = font.code_points[i];
        if (cp < 0x10000 && s_index.bmp_block[cp >> 8] == 0) s_index.bmp_block[cp >> 8] = ++blocks;
    }
    s_index.bmp.assign(static_cast<size_t>(blocks) * 256, kNoGlyph);
    s_index.upper.clear();
    for (uint32_t i = 0; i < font.glyph_count; ++i) {
        const uint32_t cp = font.code_points[i];
        if (cp < 0x10000) {
            uint16_t& slot = s_index.bmp[(s_index.bmp_block[cp >> 8] - 1u) * 256u + (cp & 0xFF)];
            if (slot == kNoGlyph) slot = static_cast<uint16_t>(i);
        } else {
            s_index.upper.emplace_back(cp, static_cast<uint16_t>(i));
        }
    }
    // Stable, so the first of equal code points stays in front.
    std::stable_sort(s_index.upper.begin(), s_index.upper.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

int indexed_lookup(uint32_t cp) {
    if (cp < 0x10000) {
        const unsigned block = s_index.bmp_block[cp >> 8];
        if (block == 0) return 0;
        const uint16_t i = s_index.bmp[(block - 1) * 256 + (cp & 0xFF)];
        return i == kNoGlyph ? 0 : i;
    }
    auto it = std::lower_bound(s_index.upper.begin(), s_index.upper.end(), cp,
                               [](const auto& e, uint32_t v) { return e.first < v; });
    return it != s_index.upper.end() && it->first == cp ? it->second : 0;
}

int linear_lookup(const BitmapFont& font, uint32_t cp) {
    for (uint32_t i = 0; i < font.glyph_count; ++i)
        if (font.code_points[i] == cp) return static_cast<int>(i);
    return 0;
}

// Rows [*first, *end) of glyph i that hold ink: none for a glyph without ink, all of
// them for glyphs other than those of the font font_load built (a copy of that font
// shares its glyphs, and so its rows).
void ink_rows(const BitmapFont* font, int i, int* first, int* end) {
    const int w = font->widths[i], h = font->heights[i];
    *first = 0;
    *end = h;
    if (!s_index.font || font->glyphs != s_index.font->glyphs) return;
    std::atomic<uint32_t>& known = s_index.ink_rows[i];
    uint32_t v = known.load(std::memory_order_relaxed);
    if (!v) {
        int lo = h, hi = 0;
        for (int y = 0; y < h; ++y) {
            bool ink = false;
            for (int x = 0; x < w && !ink; ++x) ink = font_ink(font, i, x, y);
            if (!ink) continue;
            if (lo == h) lo = y;
            hi = y + 1;
        }
        if (lo == h) lo = hi = 0;
        v = kRowsKnown | static_cast<uint32_t>(lo) | static_cast<uint32_t>(hi) << 8;
        known.store(v, std::memory_order_relaxed);
    }
    *first = static_cast<int>(v & 0xFF);
    *end = static_cast<int>((v >> 8) & 0xFF);
}

int lookup(const BitmapFont* font, uint32_t cp) {
    if (font == s_index.font) return indexed_lookup(cp);
    return linear_lookup(*font, cp);
}

}  // namespace

namespace {

// What the header says of a packed font, checked against the data it heads.
struct PackedFont {
    uint32_t count, nw, nh, ww, wh;
    const uint8_t* table;
    const uint8_t* stream;
    uint32_t narrow;                    // glyphs of the narrow size
    size_t narrow_px, wide_px, total;   // pixels of a narrow and a wide glyph, of all
    size_t narrow_bytes, wide_bytes;    // bytes of a glyph's bits
    size_t total_bytes;                 // of all glyphs' bits, back to back
};

bool read_header(const uint8_t* data, size_t size, PackedFont* f, const char** error) {
    if (!data || size < kHeaderBytes) {
        *error = "shorter than its header";
        return false;
    }
    f->count = read_u32(data);
    f->nw = read_u32(data + 4);
    f->nh = read_u32(data + 8);
    f->ww = read_u32(data + 12);
    f->wh = read_u32(data + 16);
    if (f->count == 0 || f->count > kMaxGlyphs) {
        *error = "glyph count out of range";
        return false;
    }
    // Widths and heights are kept in one byte each.
    if (f->nw == 0 || f->nh == 0 || f->ww == 0 || f->wh == 0 || f->nw > 255 || f->nh > 255 ||
        f->ww > 255 || f->wh > 255) {
        *error = "glyph size out of range";
        return false;
    }
    if (size - kHeaderBytes < static_cast<size_t>(f->count) * 4) {
        *error = "code point table runs past the data";
        return false;
    }
    f->table = data + kHeaderBytes;
    if (reinterpret_cast<uintptr_t>(f->table) % alignof(uint32_t) != 0) {
        *error = "code point table is not word-aligned";
        return false;
    }
    f->stream = f->table + static_cast<size_t>(f->count) * 4;
    f->narrow = std::min<uint32_t>(f->count, FONT_NARROW_GLYPHS);
    f->narrow_px = static_cast<size_t>(f->nw) * f->nh;
    f->wide_px = static_cast<size_t>(f->ww) * f->wh;
    f->total = f->narrow * f->narrow_px + (f->count - f->narrow) * f->wide_px;
    f->narrow_bytes = (f->narrow_px + 7) / 8;
    f->wide_bytes = (f->wide_px + 7) / 8;
    f->total_bytes = f->narrow * f->narrow_bytes + (f->count - f->narrow) * f->wide_bytes;
    return true;
}

// The font whose glyphs lie back to back in bits, one bit a pixel, each glyph from a
// byte of its own; null when out of memory.
BitmapFont* font_over(const PackedFont& f, const uint8_t* bits) {
    BitmapFont* font = static_cast<BitmapFont*>(calloc(1, sizeof(BitmapFont)));
    uint8_t* widths = static_cast<uint8_t*>(malloc(f.count));
    uint8_t* heights = static_cast<uint8_t*>(malloc(f.count));
    uint8_t** glyphs = static_cast<uint8_t**>(malloc(f.count * sizeof(uint8_t*)));
    if (!font || !widths || !heights || !glyphs) {
        free(font);
        free(widths);
        free(heights);
        free(glyphs);
        return nullptr;
    }
    size_t offset = 0;
    for (uint32_t i = 0; i < f.count; ++i) {
        const bool is_narrow = i < FONT_NARROW_GLYPHS;
        widths[i] = static_cast<uint8_t>(is_narrow ? f.nw : f.ww);
        heights[i] = static_cast<uint8_t>(is_narrow ? f.nh : f.wh);
        glyphs[i] = const_cast<uint8_t*>(bits) + offset;
        offset += is_narrow ? f.narrow_bytes : f.wide_bytes;
    }
    font->texture.size = SURFACE_DESC_SIZE;
    font->texture.format = PIXEL_A_1;
    font->glyph_count = f.count;
    font->code_points = reinterpret_cast<const uint32_t*>(f.table);
    font->widths = widths;
    font->heights = heights;
    font->glyphs = glyphs;
    font->baseline_offset = static_cast<int32_t>(f.wh) - 2;
    return font;
}

bool in_glyph_bits(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return b >= font_glyph_bits && b < font_glyph_bits + font_glyph_bits_size;
}

}  // namespace

BitmapFont* font_unpack(const uint8_t* data, size_t size, const char** error) {
    const char* dummy;
    if (!error) error = &dummy;
    *error = nullptr;
    PackedFont f;
    if (!read_header(data, size, &f, error)) return nullptr;
    const uint8_t* end = data + size;
    const uint32_t count = f.count, narrow = f.narrow;
    const size_t narrow_px = f.narrow_px, wide_px = f.wide_px, total = f.total;

    // The glyphs lie back to back in one block in stream order. An ink run sets its
    // bits up to 56 at a time through an unaligned word, so the block has a word to
    // spare after the last glyph; a clear run only moves on, as the block starts clear.
    uint8_t* bits = static_cast<uint8_t*>(calloc(f.total_bytes + 8, 1));
    if (!bits) {
        *error = "out of memory";
        return nullptr;
    }
    // Each run is checked before it is written: the stream must end with its zero byte
    // inside the data and its runs must stay inside the glyphs.
    size_t p = 0;        // pixels of the stream so far
    size_t at = 0;       // bit of the block the next pixel goes to
    uint32_t glyph = 0;  // the glyph it belongs to, and its pixels still to come
    size_t left = glyph < narrow ? narrow_px : wide_px;
    const uint8_t* s = f.stream;
    for (; s < end && *s; ++s) {
        size_t r = *s & 0x7F;
        if (r > total - p) break;
        p += r;
        const bool ink = *s & 0x80;
        while (r) {
            size_t k = std::min(r, left);
            r -= k;
            left -= k;
            for (; ink && k;) {
                const size_t n = std::min<size_t>(k, 56);
                uint64_t w;
                memcpy(&w, bits + (at >> 3), 8);
                w |= ((uint64_t{1} << n) - 1) << (at & 7);
                memcpy(bits + (at >> 3), &w, 8);
                at += n;
                k -= n;
            }
            at += k;
            if (left == 0 && ++glyph < count) {
                at = (at + 7) & ~size_t{7};
                left = glyph < narrow ? narrow_px : wide_px;
            }
        }
    }
    if (s == end || *s) {
        free(bits);
        *error = s == end ? "pixel stream has no end byte" : "pixel stream runs past the glyphs";
        return nullptr;
    }
    // A stream that stops short leaves the remaining pixels blank.
    if (p < total) LOGD("font_unpack: pixel stream ends %zu pixels early\n\n", total - p);
    BitmapFont* font = font_over(f, bits);
    if (!font) {
        free(bits);
        *error = "out of memory";
    }
    return font;
}

BitmapFont* font_in_place(const uint8_t* data, size_t size, const uint8_t* bits, size_t bits_size,
                          const char** error) {
    const char* dummy;
    if (!error) error = &dummy;
    *error = nullptr;
    PackedFont f;
    if (!read_header(data, size, &f, error)) return nullptr;
    if (!bits || bits_size != f.total_bytes) {
        *error = "glyph bits of another size than the font's glyphs";
        return nullptr;
    }
    BitmapFont* font = font_over(f, bits);
    if (!font) *error = "out of memory";
    return font;
}

void font_free(BitmapFont* font) {
    if (!font) return;
    if (font == default_font) default_font = nullptr;
    if (font == s_index.font) s_index = GlyphIndex();
    // Glyphs read in place from the program's data are not ours to free.
    if (font->glyph_count && !in_glyph_bits(font->glyphs[0])) free(font->glyphs[0]);
    free(font->glyphs);
    free(font->widths);
    free(font->heights);
    free(font);
}

namespace {

// A load font_load_begin started: the thread, and whether it is still to be joined.
std::mutex s_loader_lock;
pthread_t s_loader;
bool s_loader_running = false;
std::atomic<bool> s_load_pending{false};

void load_now();

void* loader_thread(void*) {
    load_now();
    return nullptr;
}

void wait_for_loader() {
    std::lock_guard<std::mutex> guard(s_loader_lock);
    if (!s_loader_running) return;
    pthread_join(s_loader, nullptr);
    s_loader_running = false;
    s_load_pending.store(false, std::memory_order_release);
}

}  // namespace

void font_wait() {
    if (s_load_pending.load(std::memory_order_acquire)) wait_for_loader();
}

void font_load_begin() {
    std::lock_guard<std::mutex> guard(s_loader_lock);
    if (default_font || s_loader_running) return;
    s_load_pending.store(true, std::memory_order_release);
    if (pthread_create(&s_loader, nullptr, loader_thread, nullptr) == 0) {
        s_loader_running = true;
        return;
    }
    s_load_pending.store(false, std::memory_order_release);
    load_now();
}

void font_load() {
    // The surface builds the font when it opens; a second call keeps the first font.
    font_wait();
    load_now();
}

namespace {

// The glyphs drawn are a few dozen of thousands, each in a page of its own: a fault on
// one maps only that page, where the kernel would otherwise map the pages around it
// too, none of which a menu draws.
void read_at_random(const void* data, size_t size) {
    if (!data || size == 0) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(data) / page * page;
    const uintptr_t stop = (reinterpret_cast<uintptr_t>(data) + size + page - 1) / page * page;
    madvise(reinterpret_cast<void*>(start), stop - start, MADV_RANDOM);
}

void load_now() {
    if (default_font) return;
    // The glyphs' bits, unpacked from the stream when the program was built, are read
    // in place: only the pages of glyphs drawn become resident, shared with every other
    // process of the program and given back to the page cache under pressure, and the
    // stream is not read at all.
    read_at_random(font_packed_data, font_packed_size);
    read_at_random(font_glyph_bits, font_glyph_bits_size);
    const char* error = nullptr;
    BitmapFont* font = font_in_place(font_packed_data, font_packed_size, font_glyph_bits,
                                     font_glyph_bits_size, &error);
    if (font) {
        default_font = font;
        build_index(*font);
        return;
    }
    LOGE("font_load: built-in glyph bits rejected (%s), unpacking the stream\n\n", error);
    font = font_unpack(font_packed_data, font_packed_size, &error);
    if (!font) {
        LOGE("font_load: packed font rejected: %s\n\n", error);
        return;
    }
    default_font = font;
    build_index(*font);
    // The pixel stream is read only this once: its pages of the program's data go back
    // to the page cache (a later read would fetch them again), the code point table
    // in front of it stays.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from =
        reinterpret_cast<uintptr_t>(font_packed_data) + kHeaderBytes + font->glyph_count * 4u;
    const uintptr_t start = (from + page - 1) / page * page;
    const uintptr_t stop =
        (reinterpret_cast<uintptr_t>(font_packed_data) + font_packed_size) / page * page;
    if (stop > start) madvise(reinterpret_cast<void*>(start), stop - start, MADV_DONTNEED);
}

}  // namespace

int utf8_decode(uint32_t* out, const char* text, size_t len) {
    if (len == 0) return 0;
    const uint32_t c0 = static_cast<unsigned char>(text[0]);
    uint32_t value = c0;
    int n = 0;
    for (const Utf8Row* row = utf8_table; row->lead_mask; ++row) {
        ++n;
        if ((c0 & row->lead_mask) == row->lead_value) {
            value &= row->value_mask;
            if (value < row->minimum) return -n;
            *out = value;
            return n;
        }
        if (len <= static_cast<size_t>(n)) return 0;
        const uint32_t d = static_cast<unsigned char>(text[n]) ^ 0x80u;
        if (d & 0xC0) return -n;
        value = (value << 6) | d;
    }
    return -n;
}

int utf8_encode(uint32_t cp, char out[6]) {
    int n = 1;
    for (const Utf8Row* row = utf8_table; row->lead_mask; ++row, ++n) {
        if (cp > row->value_mask) continue;
        if (n == 1) {
            out[0] = static_cast<char>(cp);
            return 1;
        }
        out[0] = static_cast<char>(row->lead_value | cp >> (6 * (n - 1)));
        for (int k = 1; k < n; ++k)
            out[k] = static_cast<char>(0x80 | (cp >> (6 * (n - 1 - k)) & 0x3F));
        return n;
    }
    return 0;
}

int font_glyph_index(const char* text, const BitmapFont* font) {
    if (!font) {
        font_wait();
        font = default_font;
    }
    if (!font || !text) return 0;
    uint32_t cp;
    if (utf8_decode(&cp, text, strlen(text)) <= 0) return 0;
    return lookup(font, cp);
}

int surface_draw_text(int x, int y, const char* text) {
    font_wait();
    const BitmapFont* font = default_font;
    if (!font || !text) return x;
    const int top = y - font->baseline_offset;
    raster_tex_env(raster_ctx, RASTER_TEXTURE_ENV, RASTER_TEXTURE_ENV_MODE, RASTER_REPLACE);
    raster_tex_gen(raster_ctx, RASTER_S, RASTER_TEXTURE_GEN_MODE, RASTER_ONE_TO_ONE);
    raster_tex_gen(raster_ctx, RASTER_T, RASTER_TEXTURE_GEN_MODE, RASTER_ONE_TO_ONE);
    raster_enable(raster_ctx, RASTER_TEXTURE_2D);

    // The text's length is taken once: the decoder is given what remains, so nothing
    // past the terminating zero is read and long texts cost no more per character.
    size_t remaining = strlen(text);
    const char* p = text;
    while (remaining) {
        const unsigned char b = static_cast<unsigned char>(*p);
        if (b < 32) {
            ++p;
            --remaining;
            continue;
        }
        uint32_t cp;
        const int n = utf8_decode(&cp, p, remaining);
        if (n <= 0) break;
        const int i = lookup(font, cp);
        p += n;
        remaining -= static_cast<size_t>(n);

        const int w = font->widths[i], h = font->heights[i];
        s_glyph_texture = font->texture;
        s_glyph_texture.size = SURFACE_DESC_SIZE;
        s_glyph_texture.width = static_cast<uint32_t>(w);
        s_glyph_texture.height = static_cast<uint32_t>(h);
        s_glyph_texture.stride = w;
        s_glyph_texture.data = font->glyphs[i];
        s_glyph_texture.format = PIXEL_A_1;
        int first, end;
        ink_rows(font, i, &first, &end);
        raster_bind_texture(raster_ctx, &s_glyph_texture);
        raster_tex_coord2i(raster_ctx, -x, -top);
        if (first < end) raster_recti(raster_ctx, x, top + first, x + w, top + end);
        x += w;
    }
    return x;
}
