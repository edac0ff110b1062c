// The built-in bitmap font and UTF-8 text drawing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "graphics/raster.h"

constexpr int FONT_NARROW_GLYPHS = 95;  // printable ASCII, U+0020..U+007E

struct BitmapFont {
    SurfaceDesc texture;  // template of a glyph texture: size 32, PIXEL_A_1
    uint32_t glyph_count;
    const uint32_t* code_points;  // read in place from the packed data
    uint8_t* widths;
    uint8_t* heights;
    // One bit a pixel, row by row with the width as stride (PIXEL_A_1): set for ink,
    // clear for background. The glyphs hold nothing between, so an eighth of a byte
    // a pixel is all they take.
    uint8_t** glyphs;
    int32_t baseline_offset;  // from the reference line up to the glyph tops: 33
};

extern BitmapFont* default_font;

// Whether pixel (x, y) of glyph i is ink.
inline bool font_ink(const BitmapFont* font, int i, int x, int y) {
    const size_t bit = static_cast<size_t>(y) * font->widths[i] + static_cast<size_t>(x);
    return (font->glyphs[i][bit >> 3] >> (bit & 7)) & 1;
}

struct Utf8Row {
    uint32_t lead_mask;
    uint32_t lead_value;
    uint32_t value_mask;
    uint32_t minimum;
};
extern const Utf8Row utf8_table[7];

// The packed font compiled into the program.
extern const uint8_t font_packed_data[];
extern const size_t font_packed_size;
// Its glyphs' bits as font_unpack lays them out, unpacked when the font was made
// (tools/fontgen, font_bits) and compiled in beside it.
extern const uint8_t font_glyph_bits[];
extern const size_t font_glyph_bits_size;

void font_load();
// Starts font_load on a thread of its own, so that the unpacking goes on while start-up
// opens the devices and shows the first frame; the first drawing or lookup of text
// waits for it (font_wait). Unpacks on the caller's thread when no thread can start.
void font_load_begin();
// Waits for a load font_load_begin started, if one is under way; then default_font is
// the font (or null when it was rejected).
void font_wait();
// Unpacks a packed font after checking it: header values, a code point table and a
// pixel stream that stay inside the data, runs that stay inside the glyphs. Returns
// null with a reason in *error when the data is unusable. font_load uses it on the
// compiled-in data.
BitmapFont* font_unpack(const uint8_t* data, size_t size, const char** error);
// A font over glyph bits laid out as font_unpack lays them out (read in place, never
// copied), its header checked as font_unpack checks it; null with a reason when the
// header is unusable or the bits are not the size its glyphs take.
BitmapFont* font_in_place(const uint8_t* data, size_t size, const uint8_t* bits, size_t bits_size,
                          const char** error);
void font_free(BitmapFont* font);
// > 0: length of the character at text, code point in *out; 0: the text ends inside
// the sequence; -n: malformed after examining n bytes.
int utf8_decode(uint32_t* out, const char* text, size_t len);
// The inverse of utf8_decode: writes the shortest form of cp (1 to 6 bytes, no NUL) and
// returns its length; 0 for a value above 0x7FFFFFFF.
int utf8_encode(uint32_t cp, char out[6]);
int font_glyph_index(const char* text, const BitmapFont* font);
// Draws text with its left edge at x and glyph tops at y - 33; returns the x after it.
int surface_draw_text(int x, int y, const char* text);
