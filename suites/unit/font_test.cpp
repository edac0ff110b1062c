// The built-in font: UTF-8 decoding, the committed packed data, unpacking of damaged
// data, the glyph lookup and text drawing into a memory back buffer.
#include "graphics/font.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "common/types.h"
#include "graphics/surface.h"
#include "memory_surface.h"

namespace {

// Pixel k of glyph g, counted row by row, as the packed stream counts it.
bool pixel_ink(const BitmapFont* f, int g, int k) {
    // A glyph's pixels run on from row to row without padding, so k splits by the width alone: at
    // width 18, k = 20 is column 2 of row 1.
    return font_ink(f, g, k % f->widths[g], k / f->widths[g]);
}

// The glyph as one alpha byte a pixel, 0xFF for ink.
std::vector<uint8_t> glyph_alphas(const BitmapFont* f, int g) {
    // One byte a pixel lets a whole glyph be compared with a slice of a plainly decoded stream,
    // whatever way the font stores its bits.
    std::vector<uint8_t> a(static_cast<size_t>(f->widths[g]) * f->heights[g]);
    for (size_t k = 0; k < a.size(); ++k) a[k] = pixel_ink(f, g, static_cast<int>(k)) ? 0xFF : 0x00;
    return a;
}

// Six bytes hold the longest form. The string is built from the returned count, as the encoder's
// output is not taken to end with a zero byte.
std::string utf8(uint32_t cp) {
    char bytes[6];
    return std::string(bytes, static_cast<size_t>(utf8_encode(cp, bytes)));
}

// A positive result is the number of bytes the character took, 0 means the bytes end before the
// character does, and a negative one counts the bytes to reject. E4 followed by A gives -1, so the
// A is still there to be decoded, while an over-long C0 AF gives -2.
struct DecodeCase {
    const char* name;
    std::string bytes;
    // Kept apart from bytes.size() so that a case can hold more bytes than the decoder is told of:
    // three stored bytes with len 2 must give 0.
    size_t len;  // bytes the decoder may read
    int result;
    uint32_t code_point;  // when result > 0
};

TEST(Utf8Decode, Sequences) {
    // clang-format off
    const DecodeCase cases[] = {
        {"one byte", "A", 1, 1, 0x41},
        {"two bytes", "\xC3\xA9", 2, 2, 0xE9},
        {"three bytes", "\xE4\xB8\xAD", 3, 3, 0x4E2D},
        {"four bytes", "\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"five bytes", "\xF8\x88\x80\x80\x80", 5, 5, 0x200000},
        {"six bytes", "\xFC\x84\x80\x80\x80\x80", 6, 6, 0x4000000},
        {"largest six-byte value", "\xFD\xBF\xBF\xBF\xBF\xBF", 6, 6, 0x7FFFFFFF},
        {"surrogate is not range-checked", "\xED\xA0\x80", 3, 3, 0xD800},
        {"only the first character", "AB", 2, 1, 0x41},
        {"over-long slash", "\xC0\xAF", 2, -2, 0},
        {"over-long three bytes", "\xE0\x80\xAF", 3, -3, 0},
        {"over-long four bytes", "\xF0\x80\x80\xAF", 4, -4, 0},
        {"cut off after the lead", "\xE4", 1, 0, 0},
        {"cut off inside", "\xE4\xB8", 2, 0, 0},
        {"length bounds the read", "\xE4\xB8\xAD", 2, 0, 0},
        {"nothing to read", "A", 0, 0, 0},
        {"lone continuation before A", "\x80" "A", 2, -1, 0},
        {"bad second byte", "\xE4" "A", 2, -1, 0},
        {"bad third byte", "\xE4\xB8" "A", 3, -2, 0},
        {"0xFE", "\xFE\x80\x80\x80\x80\x80\x80", 7, -6, 0},
        {"0xFF", "\xFF\x80\x80\x80\x80\x80\x80", 7, -6, 0},
        {"0xFE before A", "\xFE" "A", 2, -1, 0},
    };
    // clang-format on
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker no successful decode can produce, since six bytes reach only 0x7FFFFFFF.
        // Finding it unchanged proves that a failed decode left the output alone.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(utf8_decode(&out, c.bytes.data(), c.len), c.result);
        EXPECT_EQ(out, c.result > 0 ? c.code_point : 0xDEADBEEF)
            << "out is written only on success";
    }
}

// The values sit on both sides of each change of length, such as 0x7FF (two bytes) and 0x800
// (three). Decoding has to use up exactly as many bytes as encoding wrote.
TEST(Utf8Encode, RoundTripsThroughTheDecoderAtEveryLengthBoundary) {
    const uint32_t values[] = {0,         0x7F,       0x80,     0x7FF,    0x800,
                               0xFFFF,    0x10000,    0x1FFFFF, 0x200000, 0x3FFFFFF,
                               0x4000000, 0x7FFFFFFF, 0x4E2D,   0x20AC,   0x10FFFF};
    for (uint32_t cp : values) {
        char bytes[6];
        const int n = utf8_encode(cp, bytes);
        uint32_t back = 0;
        // This has to stop the test before the decode, because a negative count would turn into a
        // huge length when cast to size_t.
        ASSERT_GT(n, 0) << std::hex << cp;
        EXPECT_EQ(utf8_decode(&back, bytes, static_cast<size_t>(n)), n) << std::hex << cp;
        EXPECT_EQ(back, cp);
    }
    char bytes[6];
    // The six-byte form carries 31 bits, so the first value that needs a 32nd is refused with 0.
    EXPECT_EQ(utf8_encode(0x80000000u, bytes), 0);
}

// --- the committed font -------------------------------------------------------------

uint32_t word(size_t i) {
    // Copied rather than read through a cast pointer, so the packed bytes need no alignment.
    // Nothing checks i here; callers must first know that the data is long enough.
    uint32_t v;
    memcpy(&v, font_packed_data + 4 * i, 4);
    return v;
}

TEST(PackedFont, HeaderAndCodePointTable) {
    // Five header words take 20 bytes and the code point table 7540 * 4 = 30160, so the stream
    // begins at byte 30180. The check comes first because word() reads without a bound.
    ASSERT_GE(font_packed_size, 20u + 7540 * 4);
    // The header is the glyph count, then width and height of the narrow glyphs (18 x 35), then
    // width and height of the wide ones (29 x 35).
    EXPECT_EQ(word(0), 7540u);
    EXPECT_EQ(word(1), 18u);
    EXPECT_EQ(word(2), 35u);
    EXPECT_EQ(word(3), 29u);
    EXPECT_EQ(word(4), 35u);

    std::vector<uint32_t> cps;
    for (size_t i = 0; i < 7540; ++i) cps.push_back(word(5 + i));
    // A set drops duplicates, so an equal size means that no code point has two glyphs.
    EXPECT_EQ(std::set<uint32_t>(cps.begin(), cps.end()).size(), 7540u);
    // The 95 narrow glyphs are printable ASCII, 0x20 to 0x7E, in order; glyph 0 is therefore the
    // space, which the lookup also gives for characters it doesn't find.
    for (uint32_t i = 0; i < 95; ++i) ASSERT_EQ(cps[i], 0x20 + i) << "glyph " << i;

    // GB2312 in code order, from the C library's converter.
    iconv_t cd = iconv_open("UTF-32LE", "GB2312");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::vector<uint32_t> gb;
    // The grid has unassigned positions. The converter fails on those and they are skipped, so the
    // list closes up just as the table does.
    for (int row = 0xA1; row <= 0xF7; ++row)
        for (int col = 0xA1; col <= 0xFE; ++col) {
            char in[2] = {static_cast<char>(row), static_cast<char>(col)};
            uint32_t out;
            char* ip = in;
            char* op = reinterpret_cast<char*>(&out);
            size_t il = 2, ol = 4;
            // Puts the converter back into its initial state, so that a pair it refused can't
            // affect the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // With ol at 0 all four output bytes were written, which is exactly one UTF-32 code
            // point; out is not used otherwise.
            if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && ol == 0)
                gb.push_back(out);
        }
    iconv_close(cd);
    // Together with the 95 ASCII glyphs these make up the 7540 of the header. A converter with
    // another idea of the set stops the test here, before the tables are compared.
    ASSERT_EQ(gb.size(), 7445u);
    EXPECT_EQ(std::vector<uint32_t>(cps.begin() + 95, cps.end()), gb);
    EXPECT_EQ(cps[95], 0x3000u);
    EXPECT_EQ(cps[96], 0x3001u);
    // 682 symbols come before the hanzi, which puts the first hanzi at glyph 777.
    EXPECT_EQ(cps[95 + 682], 0x554Au) << "the first hanzi, 0xB0A1";
}

TEST(PackedFont, StreamCoversEveryPixelOnce) {
    // Each stream byte is a run: the low seven bits are its length, the top bit says ink or
    // background, and a zero byte ends the stream.
    const uint8_t* s = font_packed_data + 20 + 7540 * 4;
    const uint8_t* end = font_packed_data + font_packed_size;
    uint64_t total = 0;
    while (s < end && *s) total += *s++ & 0x7F;
    // The loop also stops when the data runs out, so this tells a real end byte from a stream
    // without one, before s + 1 is looked at.
    ASSERT_LT(s, end) << "no end byte";
    EXPECT_EQ(s + 1, end) << "the end byte is the last byte";
    // 59850 narrow and 7556675 wide pixels, 7616525 in all. The sum can't show which glyph a wrong
    // run belongs to, only that the total fits.
    EXPECT_EQ(total, 95ull * 18 * 35 + 7445ull * 29 * 35);
}

// --- a memory back buffer for drawing -----------------------------------------------

class FontDraw : public ::testing::Test {
  protected:
    static constexpr int kW = 200, kH = 120;
    static constexpr uint32_t kBack = 0xFF102030;  // R 0x30, G 0x20, B 0x10 in memory order
    // In pixels, a little over 20 rows of the 200-pixel screen on each side. A stray write that
    // lands farther out is not noticed by guard_intact().
    static constexpr int kGuard = 4096;

    void SetUp() override {
        font_load();
        ASSERT_NE(default_font, nullptr);
        // Words on both sides of the descriptor's pixels catch writes outside the buffer.
        pixels_.assign(kGuard + kW * kH + kGuard, kBack);
        // The surface starts behind the first guard, so screen pixel (0, 0) is pixels_[4096]. It
        // draws into the vector's own storage, which must not be reallocated while attached; tests
        // refill it in place.
        attach_memory_surface(kW, kH, PIXEL_RGBA_8888, pixels_.data() + kGuard, nullptr, nullptr);
        surface_set_color(255, 0, 0, 255);
    }
    // Detaching here comes before the fixture's vector is destroyed, so the surface is not left
    // pointing at freed memory.
    void TearDown() override { detach_memory_surface(); }

    // No bounds check: an x of -1 would quietly read the last pixel of the row above.
    uint32_t at(int x, int y) const { return pixels_[kGuard + static_cast<size_t>(y) * kW + x]; }
    // Ink is whatever differs from the background, so painting in the colour of kBack makes a
    // pixel count as blank again.
    int ink_count() const {
        int n = 0;
        for (int i = 0; i < kW * kH; ++i) n += pixels_[kGuard + i] != kBack;
        return n;
    }
    bool guard_intact() const {
        for (int i = 0; i < kGuard; ++i)
            if (pixels_[i] != kBack || pixels_[kGuard + kW * kH + i] != kBack) return false;
        return true;
    }

    // Leading guard, then kW * kH screen pixels row by row, then trailing guard.
    std::vector<uint32_t> pixels_;
};

// The width is how far the pen should move, which can be more than zero without ink: a character
// the font lacks is drawn as the empty 18-pixel glyph 0.
struct WidthCase {
    const char* name;
    const char* text;
    int width;
    bool ink;
};

// Control bytes are passed over and drawing goes on, but malformed or cut-off UTF-8 ends the text:
// what was drawn before it stays and counts, as in AB followed by E4, and what follows is not
// drawn.
TEST_F(FontDraw, AdvanceAndStop) {
    // clang-format off
    const WidthCase cases[] = {
        {"A B", "AB", 36, true},
        {"two hanzi", "\xE6\xB5\x8B\xE8\xAF\x95", 58, true},  // 测试
        {"mixed", "A\xE4\xB8\xAD" "B", 18 + 29 + 18, true},
        {"only a line feed", "\n", 0, false},
        {"control bytes take no room", "A\t\nB", 36, true},
        {"euro sign is an empty cell", "\xE2\x82\xAC", 18, false},
        {"DEL is not in the font", "\x7F", 18, false},
        {"ends with 0xE4", "AB\xE4", 36, true},
        {"lone continuation stops before A", "\x80" "A", 0, false},
        {"over-long slash stops", "\xC0\xAF" "A", 0, false},
        {"empty", "", 0, false},
    };
    // clang-format on
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one buffer, so ink of the case before would otherwise hide a case that
        // draws nothing.
        std::fill(pixels_.begin(), pixels_.end(), kBack);
        // The return value is the pen's new x, not the width. Starting at 7 instead of 0 tells the
        // two apart.
        EXPECT_EQ(surface_draw_text(7, row_baseline(1), c.text), 7 + c.width);
        EXPECT_EQ(ink_count() > 0, c.ink);
    }
}

TEST_F(FontDraw, GlyphLandsInItsCellInTheCurrentColour) {
    surface_set_color(0, 255, 0, 255);
    const char* text = "g\xE4\xB8\xAD";  // g 中
    const int x0 = 11, row = 2;
    const int end = surface_draw_text(x0, row_baseline(row), text);
    ASSERT_EQ(end, x0 + 18 + 29);
    // Text rows are 35 pixels high with one pixel left above the first, so the cell of row 2
    // starts at 71.
    const int top = row * 35 + 1;
    const int idx[2] = {font_glyph_index("g", nullptr), font_glyph_index("\xE4\xB8\xAD", nullptr)};
    // Without these two checks a failed lookup would give glyph 0, and the test would compare
    // against the bitmap of the space.
    ASSERT_EQ(default_font->code_points[idx[0]], static_cast<uint32_t>('g'));
    ASSERT_EQ(default_font->code_points[idx[1]], 0x4E2Du);
    const uint32_t green = 0xFF00FF00;
    int x = x0;
    for (int g : idx) {
        const int w = default_font->widths[g];
        for (int yy = 0; yy < 35; ++yy)
            for (int xx = 0; xx < w; ++xx) {
                const bool ink = font_ink(default_font, g, xx, yy);
                ASSERT_EQ(at(x + xx, top + yy), ink ? green : kBack)
                    << "glyph " << g << " at " << xx << "," << yy;
            }
        x += w;
    }
    // The loop above looks only inside the two cells. An equal total of ink over the whole screen
    // shows that nothing was drawn outside them.
    EXPECT_EQ(ink_count(), [&] {
        int n = 0;
        for (int g : idx)
            for (int k = 0; k < default_font->widths[g] * 35; ++k)
                n += pixel_ink(default_font, g, k);
        return n;
    }());
}

TEST_F(FontDraw, TextOffTheScreenWritesOnlyInside) {
    const char* text = "W\xE9\xBE\x98\xE6\xB5\x8BMW";
    const struct {
        int x, y;
    } spots[] = {{-20, 34}, {kW - 30, 34}, {0, kH + 10}, {0, 5}, {-1000, -1000}, {kW + 5, 60}};
    // The text is 112 pixels wide. At x -20 the W is wholly off the screen and the next glyph
    // loses two columns; at kW - 30 that glyph keeps 12 of its 29. The last two spots lie entirely
    // outside.
    for (const auto& s : spots) {
        surface_draw_text(s.x, s.y, text);
        EXPECT_TRUE(guard_intact()) << s.x << "," << s.y;
    }
    // Only the partial draws at the edges left ink, and it stayed in the buffer.
    EXPECT_GT(ink_count(), 0);
}

TEST_F(FontDraw, EveryGlyphDrawsExactlyItsBitmap) {
    // Each glyph on its own, from spaces to glyphs whose ink is one row high: ink
    // pixels in the pen's colour; the cell is painted back after each, so anything
    // drawn outside a cell is still there at the end.
    const uint32_t blue = 0xFFFF0000;
    for (uint32_t g = 0; g < default_font->glyph_count; ++g) {
        const std::string text = utf8(default_font->code_points[g]);
        const int w = default_font->widths[g];
        surface_set_color(0, 0, 255, 255);
        // Row 1 puts the top of the cell at 36, which is where the pixel loop and the fill below
        // expect it.
        ASSERT_EQ(surface_draw_text(3, row_baseline(1), text.c_str()), 3 + w) << "glyph " << g;
        for (int yy = 0; yy < 35; ++yy)
            for (int xx = 0; xx < w; ++xx) {
                const bool set = font_ink(default_font, static_cast<int>(g), xx, yy);
                // A plain comparison, with the test macro reached only on a mismatch, as this runs
                // for more than seven million pixels.
                if (at(3 + xx, 36 + yy) != (set ? blue : kBack))
                    FAIL() << "glyph " << g << " at " << xx << "," << yy;
            }
        // These are the red, green and blue of kBack. If kBack changes, this must too, or the
        // final ink_count() finds the painted cells.
        surface_set_color(0x30, 0x20, 0x10, 255);
        // The cell covers rows 36 to 70, so 71 and 3 + w are the first row and column past it.
        surface_fill(3, 36, 3 + w, 71);
    }
    EXPECT_EQ(ink_count(), 0);
    EXPECT_TRUE(guard_intact());
}

TEST(FontDraw16, GlyphsLandInTheirCellsCutAtTheEdges) {
    // A 565 screen: each glyph pixel is the pen or the old pixel, as its bitmap says,
    // also where the glyphs cross the left and the right edge.
    font_load();
    ASSERT_NE(default_font, nullptr);
    constexpr int kW = 70, kH = 40, kGuard = 64;
    // Green in 565 is the middle six bits, so full green is 0x07E0.
    constexpr uint16_t kOld = 0x1234, kGreen = 0x07E0;
    const char* text = "g\xE4\xB8\xAD";  // g 中
    const int idx[2] = {font_glyph_index("g", nullptr), font_glyph_index("\xE4\xB8\xAD", nullptr)};
    // In turn: all visible, g cut on the left, g gone and the hanzi short of two columns, the
    // hanzi cut to 12 columns on the right, and only four columns of g left.
    for (int x0 : {3, -7, -20, kW - 30, kW - 4}) {
        SCOPED_TRACE(testing::Message() << "text at x " << x0);
        std::vector<uint16_t> px(kGuard + kW * kH + kGuard, kOld);
        attach_memory_surface(kW, kH, PIXEL_RGB_565, px.data() + kGuard, nullptr, nullptr);
        surface_set_color(0, 255, 0, 255);
        // The pen moves the full 47 pixels even when glyphs are cut. EXPECT rather than ASSERT
        // matters here: returning early would skip the detach and leave the surface on a vector
        // that is about to be freed.
        EXPECT_EQ(surface_draw_text(x0, row_baseline(0), text), x0 + 18 + 29);
        detach_memory_surface();
        // The expected buffer includes both guards with their old value, so the one comparison at
        // the end also catches writes outside the screen.
        std::vector<uint16_t> want(px.size(), kOld);
        int x = x0;
        for (int g : idx) {
            const int w = default_font->widths[g];
            for (int yy = 0; yy < 35; ++yy)
                for (int xx = 0; xx < w; ++xx)
                    if (x + xx >= 0 && x + xx < kW && font_ink(default_font, g, xx, yy))
                        want[kGuard + static_cast<size_t>(1 + yy) * kW + x + xx] = kGreen;
            x += w;
        }
        EXPECT_EQ(px, want);
    }
}

// --- lookup -------------------------------------------------------------------------

int first_match(uint32_t cp) {
    for (uint32_t i = 0; i < default_font->glyph_count; ++i)
        if (default_font->code_points[i] == cp) return static_cast<int>(i);
    return 0;
}

TEST(FontLookup, IndexAgreesWithFirstMatchSearch) {
    font_load();
    ASSERT_NE(default_font, nullptr);
    // Only the struct is copied; its tables still belong to default_font, so the copy must not be
    // passed to font_free().
    BitmapFont copy = *default_font;  // not default_font: searched linearly
    std::vector<uint32_t> probes(default_font->code_points,
                                 default_font->code_points + default_font->glyph_count);
    // Also code points of blocks that hold no glyph at all, beside those that do.
    for (uint32_t cp :
         {0x20ACu, 0x7Fu, 0x0500u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu})
        probes.push_back(cp);
    for (uint32_t cp : probes) {
        const std::string s = utf8(cp);
        ASSERT_EQ(font_glyph_index(s.c_str(), nullptr), first_match(cp)) << std::hex << cp;
        ASSERT_EQ(font_glyph_index(s.c_str(), &copy), first_match(cp)) << std::hex << cp;
    }
    EXPECT_EQ(font_glyph_index("", nullptr), 0);
    EXPECT_EQ(font_glyph_index("\xE4\xB8", nullptr), 0) << "cut-off sequence";
    EXPECT_EQ(font_glyph_index("\xC0\xAF", nullptr), 0) << "malformed sequence";
}

TEST(FontLookup, EveryGlyphButTheSpacesHasInk) {
    font_load();
    ASSERT_NE(default_font, nullptr);
    for (uint32_t i = 0; i < default_font->glyph_count; ++i) {
        const uint32_t cp = default_font->code_points[i];
        // The ASCII space and the ideographic space are blank by nature. Another blank glyph would
        // mean that its bitmap was lost.
        if (cp == 0x20 || cp == 0x3000) continue;
        const int n = default_font->widths[i] * default_font->heights[i];
        int ink = 0;
        for (int k = 0; k < n; ++k) ink += pixel_ink(default_font, static_cast<int>(i), k);
        ASSERT_GT(ink, 0) << "glyph " << i << " U+" << std::hex << cp;
    }
    // Two less than the height of 35; the small 3-pixel-high font in the tests below gives 1 in
    // the same way.
    EXPECT_EQ(default_font->baseline_offset, 33);
    EXPECT_EQ(default_font->widths[94], 18);
    EXPECT_EQ(default_font->widths[95], 29);
}

// --- damaged packed data ------------------------------------------------------------

// A small font of 95 narrow 2 x 3 glyphs and one wide 3 x 3 glyph: 579 pixels.
constexpr uint32_t kSmallPixels = 95 * 6 + 9;

// The unpacker gets data() and size. The storage is longer than size, so the size alone tells
// where the data ends.
struct Packed {
    std::vector<uint32_t> words;  // word-aligned storage
    size_t size = 0;
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words.data()); }
};

// Lays out header, code points and stream as in the committed data. A cut only lowers the reported
// size; the bytes cut off are still in memory behind it.
Packed make_packed(std::vector<uint32_t> header, std::vector<uint8_t> stream, size_t cut = 0) {
    std::vector<uint8_t> bytes;
    auto put = [&](uint32_t v) {
        // Lowest byte first, so 96 is stored as 60 00 00 00.
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> 8 * k));
    };
    for (uint32_t v : header) put(v);
    // At most 200 table entries are written, whatever the header claims. A count of 5000 thus
    // promises a table of 20000 bytes where only 800 exist, without building a large buffer.
    for (uint32_t i = 0; i < header[0] && i < 200; ++i) put(i < 95 ? 0x20 + i : 0x4E00 + i);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    Packed p;
    p.size = bytes.size() - std::min(cut, bytes.size());
    // Rounded up to whole words plus a spare one, all zero. A decoder that ignored the size would
    // find an end byte in this padding, so the case without an end byte really tests the size
    // check.
    p.words.resize((bytes.size() + 3) / 4 + 1);
    memcpy(p.words.data(), bytes.data(), bytes.size());
    return p;
}

// Runs adding up to n pixels, alternating ink and background, ended by a zero byte.
std::vector<uint8_t> runs(uint32_t n, bool end = true) {
    // For 250 pixels this gives E4, 64, B2 and 00: 100 of ink, 100 of background, 50 of ink, end.
    std::vector<uint8_t> s;
    for (bool ink = true; n; ink = !ink) {
        const uint32_t r = std::min<uint32_t>(n, 100);
        s.push_back(static_cast<uint8_t>((ink ? 0x80 : 0) | r));
        n -= r;
    }
    if (end) s.push_back(0);
    return s;
}

TEST(FontUnpack, RejectsDamagedData) {
    // 95 glyphs of 2 x 3 and one of 3 x 3. Header and table take 20 + 96 * 4 = 404 bytes, so
    // without a stream a cut of 300 leaves 104, inside the table, and a cut of 392 leaves 12,
    // inside the header.
    const std::vector<uint32_t> good = {96, 2, 3, 3, 3};
    const struct {
        const char* name;
        Packed packed;
        bool accepted;
    } cases[] = {
        {"whole", make_packed(good, runs(kSmallPixels)), true},
        {"stream ends early: rest stays blank", make_packed(good, runs(kSmallPixels - 50)), true},
        {"one pixel too many", make_packed(good, runs(kSmallPixels + 1)), false},
        {"no end byte", make_packed(good, runs(kSmallPixels, false)), false},
        {"cut inside the table", make_packed(good, {}, 300), false},
        {"cut inside the header", make_packed(good, {}, 4 * 96 + 8), false},
        {"no glyphs", make_packed({0, 2, 3, 3, 3}, {0}), false},
        {"glyph count beyond the limit", make_packed({100000, 2, 3, 3, 3}, {0}), false},
        {"table runs past the data", make_packed({5000, 2, 3, 3, 3}, {0}), false},
        {"zero width", make_packed({96, 0, 3, 3, 3}, runs(9 + 1)), false},
        {"height beyond a byte", make_packed({96, 2, 3, 3, 300}, runs(kSmallPixels)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* error = nullptr;
        BitmapFont* f = font_unpack(c.packed.data(), c.packed.size, &error);
        EXPECT_EQ(f != nullptr, c.accepted) << (error ? error : "");
        if (!f) {
            // A refusal has to come with a reason, since callers print it.
            EXPECT_NE(error, nullptr);
            continue;
        }
        EXPECT_EQ(f->glyph_count, 96u);
        EXPECT_EQ(f->widths[95], 3);
        EXPECT_EQ(f->baseline_offset, 1);
        font_free(f);
    }
}

// The glyph bits compiled in beside the packed font are that font unpacked, so the
// program, which reads them in place, draws what the stream holds; bits of another
// size are refused rather than read past.
TEST(FontInPlace, BuiltInBitsAreTheStreamUnpacked) {
    const char* error = nullptr;
    BitmapFont* unpacked = font_unpack(font_packed_data, font_packed_size, &error);
    ASSERT_NE(unpacked, nullptr) << error;
    BitmapFont* in_place = font_in_place(font_packed_data, font_packed_size, font_glyph_bits,
                                         font_glyph_bits_size, &error);
    ASSERT_NE(in_place, nullptr) << error;
    ASSERT_EQ(in_place->glyph_count, unpacked->glyph_count);
    const uint32_t last = unpacked->glyph_count - 1;
    // Glyphs lie one after the other in a single block, each starting on a whole byte, so the end
    // of the last is the size of all. The last glyph's 29 * 35 = 1015 bits round up to 127 bytes.
    const size_t bytes = static_cast<size_t>(unpacked->glyphs[last] - unpacked->glyphs[0]) +
                         (static_cast<size_t>(unpacked->widths[last]) * unpacked->heights[last] + 7) / 8;
    EXPECT_EQ(font_glyph_bits_size, bytes);
    // The pointer is the compiled-in array itself, which shows that nothing was copied.
    EXPECT_EQ(in_place->glyphs[0], font_glyph_bits);
    // The size check above doesn't stop the test, so the smaller size keeps memcmp inside both
    // blocks if they differ.
    EXPECT_EQ(0, memcmp(font_glyph_bits, unpacked->glyphs[0], std::min(bytes, font_glyph_bits_size)))
        << "font.bits is stale: build font_bits and run it on font.bin (regen-font does)";
    // A sample of every 97th glyph. Offsets are compared, not pointers, because the two fonts keep
    // their bits in different blocks.
    for (uint32_t i = 0; i <= last; i += 97) {
        EXPECT_EQ(in_place->widths[i], unpacked->widths[i]);
        EXPECT_EQ(in_place->glyphs[i] - in_place->glyphs[0], unpacked->glyphs[i] - unpacked->glyphs[0]);
    }
    font_free(in_place);  // frees what it made, never the program's data
    font_free(unpacked);
    EXPECT_EQ(font_in_place(font_packed_data, font_packed_size, font_glyph_bits,
                            font_glyph_bits_size - 1, &error),
              nullptr);
    EXPECT_NE(error, nullptr);
}

TEST(FontUnpack, RunsCrossGlyphBoundaries) {
    // One ink run of 127 covers glyphs 0..21 whole (6 pixels each) and 1 pixel of 21.
    std::vector<uint8_t> s = {0x80 | 127};
    // 452 pixels remain, written as background runs of 127, 127, 127 and 71; the top bit stays
    // clear.
    for (uint32_t left = kSmallPixels - 127; left;) {
        const uint32_t r = std::min<uint32_t>(left, 127);
        s.push_back(static_cast<uint8_t>(r));
        left -= r;
    }
    s.push_back(0);
    Packed p = make_packed({96, 2, 3, 3, 3}, s);
    // A null error pointer is allowed when the caller doesn't want the reason.
    BitmapFont* f = font_unpack(p.data(), p.size, nullptr);
    ASSERT_NE(f, nullptr);
    for (int g = 0; g < 21; ++g)
        for (int k = 0; k < 6; ++k) ASSERT_TRUE(pixel_ink(f, g, k)) << g << "/" << k;
    // 127 = 21 * 6 + 1, so the ink run fills glyphs 0 to 20 and ends after the first pixel of
    // glyph 21.
    EXPECT_TRUE(pixel_ink(f, 21, 0));
    EXPECT_FALSE(pixel_ink(f, 21, 1));
    EXPECT_FALSE(pixel_ink(f, 95, 8));
    font_free(f);
}

// Every run length from 1 to 127, ink and background in turn and in both orders, up to
// a stream that fills the glyphs, stops short of them or ends one pixel early: each
// glyph holds exactly the pixels of a plain pixel-by-pixel decode of the stream, and
// what the stream leaves out stays background.
TEST(FontUnpack, EveryRunLengthUnpacksAsAPlainDecode) {
    // 96 glyphs of 20 x 30 and 30 x 30 pixels: room for every run length many times.
    const std::vector<uint32_t> header = {96, 20, 30, 30, 30};
    // 57900 pixels. One round of the lengths 1 to 127 takes 8128, so there are at least six whole
    // rounds even with 5000 left out. As 127 is odd, a length that was ink in one round is
    // background in the next.
    const uint32_t pixels = 95 * 600 + 900;
    const struct {
        const char* name;
        uint32_t stop_short;  // pixels the stream leaves out at the end
        bool ink_first;
    } cases[] = {
        {"the glyphs filled, ink first", 0, true},
        {"the glyphs filled, background first", 0, false},
        {"one pixel left out", 1, true},
        {"a long stretch left out", 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream, plain;
        bool ink = c.ink_first;
        for (uint32_t len = 1, total = 0; total < pixels - c.stop_short; len = len % 127 + 1) {
            // The last run is shortened to end exactly at the wanted total, as a longer one would
            // overfill the glyphs and be refused.
            const uint32_t r = std::min(len, pixels - c.stop_short - total);
            stream.push_back(static_cast<uint8_t>((ink ? 0x80 : 0) | r));
            plain.insert(plain.end(), r, ink ? 0xFF : 0x00);
            total += r;
            ink = !ink;
        }
        stream.push_back(0);
        // Fills in the pixels the stream left out as background, which is what the unpacked font
        // must show there.
        plain.resize(pixels, 0x00);
        Packed p = make_packed(header, stream);
        const char* error = nullptr;
        BitmapFont* f = font_unpack(p.data(), p.size, &error);
        ASSERT_NE(f, nullptr) << error;
        size_t at = 0;
        for (uint32_t g = 0; g < f->glyph_count; ++g) {
            const size_t n = static_cast<size_t>(f->widths[g]) * f->heights[g];
            ASSERT_EQ(glyph_alphas(f, static_cast<int>(g)),
                      std::vector<uint8_t>(plain.begin() + static_cast<long>(at),
                                           plain.begin() + static_cast<long>(at + n)))
                << "glyph " << g;
            // The plain decode has no gaps between glyphs, so the next glyph starts right after
            // this one's width * height pixels.
            at += n;
        }
        font_free(f);
    }
}

}  // namespace
