// The screen reader against screens drawn by the program's own drawing code into a
// memory back buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "graphics/font.h"
#include "graphics/surface.h"
#include "host/screen.h"
#include "../../../suites/unit/memory_surface.h"

namespace {

using phonesim::Image;

// Screen colours of the user interface.
constexpr uint32_t kBackground = 0x21101C, kBar = 0x3E1E33, kBarText = 0xEBD6E4,
                   kHighlight = 0xC98FB6, kSelected = 0x11090E, kWhite = 0xFFFFFF,
                   kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

// Owns the pixel buffer and has the global drawing surface attached to it for its lifetime. The
// buffer is never resized, so the pointer given to the surface stays valid until the destructor
// detaches it. Copying is off because a copy would have a buffer the surface does not draw into,
// and would detach the surface a second time.
class Screen {
public:
    Screen(int w, int h) : w_(w), h_(h), pixels_(static_cast<size_t>(w) * h) {
        font_load();
        attach_memory_surface(w, h, PIXEL_RGBA_8888, pixels_.data(), nullptr, nullptr);
        fill(kBackground, 0, 0, w, h);
    }
    ~Screen() { detach_memory_surface(); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    static void pen(uint32_t rgb) { surface_set_color(rgb >> 16, rgb >> 8 & 0xFF, rgb & 0xFF, 255); }
    // Callers give x2 and y2 one past the last pixel: 0, 0, w, h covers the whole screen.
    void fill(uint32_t rgb, int x1, int y1, int x2, int y2) {
        pen(rgb);
        surface_fill(x1, y1, x2, y2);
    }
    // The baseline lies 33 pixels below the glyph tops the reader reports, so the title's baseline
    // 52 reads back as y 19.
    int text(uint32_t rgb, int x, int baseline, const char* s) {
        pen(rgb);
        return surface_draw_text(x, baseline, s);
    }
    // The column only sets where the string starts. Behind a 29-pixel glyph the rest of it is off
    // the 18-pixel grid.
    int put(uint32_t rgb, int row, int col, const char* s) {
        return text(rgb, col * CELL_WIDTH, row_baseline(row), s);
    }
    // Takes the bytes in memory order, red first, so the result does not depend on the host's byte
    // order: 21 10 1C becomes 0x21101C. Alpha is dropped, as the reader compares whole values.
    Image image() const {
        Image img;
        img.width = w_;
        img.height = h_;
        img.rgb.resize(pixels_.size());
        for (size_t i = 0; i < pixels_.size(); ++i) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&pixels_[i]);
            img.rgb[i] = static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
        }
        return img;
    }
    std::vector<std::string> read() const {
        std::vector<std::string> lines;
        for (const auto& run : phonesim::read_screen_text(image()))
            lines.push_back(phonesim::format_text_run(run));
        return lines;
    }

private:
    int w_, h_;
    std::vector<uint32_t> pixels_;
};

TEST(ScreenReader, MixedRunsOnTheGrid) {
    Screen s(480, 800);
    s.put(kWhite, 2, 0, "手机单项测试");
    s.put(kGreen, 3, 0, "测试成功!");
    s.put(kRed, 4, 2, "FM 87.5MHz 信号: 良好");
    // B starts at 18 + 29 = 47, off the grid, yet stays in the run because the gap before it is 0.
    s.put(kWhite, 5, 0, "A中B");
    s.put(kBlue, 5, 10, "OK");
    s.put(kWhite, 6, 0, "中");
    s.put(kWhite, 6, 5, "X");  // 61 pixels after the hanzi: not a whole number of spaces
    // Inner spaces come back from the 36-pixel gap. The trailing ones leave no ink and no later
    // glyph to measure a gap to, so they are lost.
    s.put(kWhite, 7, 0, "AB  CD   ");
    const int x = s.put(kWhite, 8, 0, "温度");
    // Starts at x 58, which the reader rounds to column (58 + 9) / 18 = 3.
    s.text(kGreen, x, row_baseline(8), "OK");  // straight after, in another colour
    s.put(kWhite, 9, 0, "  lead");
    s.put(kWhite, 21, 20, "last");  // the last whole row of an 800-pixel screen
    // Runs come sorted by y, then x, so two runs on one row are listed left to right.
    const std::vector<std::string> want = {
        "2 0 #FFFFFF 手机单项测试",
        "3 0 #00FF00 测试成功!",
        "4 2 #FF0000 FM 87.5MHz 信号: 良好",
        "5 0 #FFFFFF A中B",
        "5 10 #0000FF OK",
        "6 0 #FFFFFF 中",
        "6 5 #FFFFFF X",
        "7 0 #FFFFFF AB  CD",
        "8 0 #FFFFFF 温度",
        "8 3 #00FF00 OK",
        "9 2 #FFFFFF lead",
        "21 20 #FFFFFF last",
    };
    EXPECT_EQ(s.read(), want);
}

TEST(ScreenReader, BarsHighlightBandAndDrawingsOnAFullSizeScreen) {
    const int w = 1080, h = 1920;
    Screen s(w, h);
    s.fill(kBar, 0, 0, w, 70);
    s.text(kBarText, 0, 52, "手机单项测试");
    // Menu with its second item highlighted, then the separator under the last item.
    s.fill(kHighlight, 0, 3 * 35, w, 4 * 35 + 1);
    s.put(kWhite, 2, 0, "- 触摸屏");
    // Row 3 has its glyph tops at 106, inside the band filled from 105 to 140, so the background
    // here is the highlight colour.
    s.put(kSelected, 3, 0, "- 按键");
    s.put(kWhite, 4, 0, "- 前摄像头");
    // Within row 5 the line leaves no column of one colour, but each pixel row is one colour
    // throughout. The reader then takes the row colours as background and finds no ink.
    s.fill(kWhite, 0, 5 * 35 + 16, w, 5 * 35 + 18);
    // A touch-panel trace across a few rows.
    for (int i = 0; i < 300; ++i) s.fill(kRed, 100 + i, 400 + i / 2, 101 + i, 401 + i / 2);
    s.fill(kBar, 0, h - 70, w, h);
    // The glyph tops are at 1870, while grid row 53 starts at 1856 and cuts through the same text.
    // A fragment read there must lose to the whole reading, which explains more ink.
    s.text(kBarText, 0, h - 17, "成功");
    s.text(kBarText, w / 2 - 36, h - 17, "失败");
    s.text(kBarText, w - 72, h - 17, "返回");
    const std::vector<std::string> want = {
        "@0,19 #EBD6E4 手机单项测试",
        "2 0 #FFFFFF - 触摸屏",
        "3 0 #11090E - 按键",
        "4 0 #FFFFFF - 前摄像头",
        "@0,1870 #EBD6E4 成功",
        "@504,1870 #EBD6E4 失败",
        "@1008,1870 #EBD6E4 返回",
    };
    EXPECT_EQ(s.read(), want);
}

std::string utf8(uint32_t cp) {
    char bytes[6];
    // The buffer is not terminated, so the length has to come from the encoder.
    return std::string(bytes, static_cast<size_t>(utf8_encode(cp, bytes)));
}

// Every inked glyph of the font, set back to back with no space between, reads back
// as itself (or as the first glyph with the same bitmap).
TEST(ScreenReader, EveryGlyphReadsBack) {
    font_load();
    ASSERT_NE(default_font, nullptr);
    const BitmapFont& f = *default_font;
    std::map<std::string, uint32_t> first_with_bitmap;
    std::vector<uint32_t> order;
    std::map<uint32_t, uint32_t> reads_as;
    for (uint32_t i = 0; i < f.glyph_count; ++i) {
        std::string bits;
        for (int y = 0; y < f.heights[i]; ++y)
            for (int x = 0; x < f.widths[i]; ++x)
                bits += font_ink(&f, static_cast<int>(i), x, y) ? '#' : '.';
        // A glyph without ink cannot be read back as itself; it would only show as a gap.
        if (bits.find('#') == std::string::npos) continue;
        // The width is part of the key because equal bit strings can be different shapes: 12
        // pixels may be 3 by 4 or 4 by 3. emplace keeps an existing entry, so ins.first holds the
        // earliest code point with this bitmap.
        auto ins = first_with_bitmap.emplace(std::to_string(f.widths[i]) + bits, f.code_points[i]);
        reads_as[f.code_points[i]] = ins.first->second;
        order.push_back(i);
    }
    const int w = 1080;
    std::vector<std::string> rows(1);
    std::vector<std::string> expect_rows(1);
    int x = 0;
    for (uint32_t i : order) {
        // Wraps before a glyph would cross the right edge: 37 glyphs of 29 pixels take 1073, and a
        // 38th would need 1102.
        if (x + f.widths[i] > w) {
            rows.emplace_back();
            expect_rows.emplace_back();
            x = 0;
        }
        rows.back() += utf8(f.code_points[i]);
        expect_rows.back() += utf8(reads_as[f.code_points[i]]);
        x += f.widths[i];
    }
    const int first_row = 2;
    // The spare rows keep the text clear of the bar bands: row 2 starts 52 pixels below the
    // title's glyph tops, and the button band starts 54 below the top of the last text row.
    Screen s(w, static_cast<int>(rows.size() + first_row + 2) * 35);
    std::vector<std::string> want;
    for (size_t r = 0; r < rows.size(); ++r) {
        const uint32_t colour = r % 2 ? kWhite : kGreen;
        s.put(colour, first_row + static_cast<int>(r), 0, rows[r].c_str());
        char head[32];
        snprintf(head, sizeof head, "%zu 0 #%06X ", first_row + r, colour);
        want.push_back(head + expect_rows[r]);
    }
    const std::vector<std::string> got = s.read();
    // Stops the test on a mismatch, since the loop below indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) EXPECT_EQ(got[r], want[r]) << "row " << r + first_row;
}

TEST(ScreenReader, PicturesAndNoiseHoldNoText) {
    Screen s(1080, 1920);
    Image img = s.image();
    uint32_t seed = 12345;
    // Unsigned overflow wraps, and the fixed seed gives the same picture on each run. The low bits
    // of such a generator repeat quickly, so the caller shifts them out.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    // Top half: a photograph-like mess of colours; bottom half: white specks on the
    // background, two colours with blank columns between, as glyphs are.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const uint32_t r = next() >> 8;
            // About one pixel in 64 is white in the lower half, sparse enough to leave blank
            // columns, so there the reader gets as far as matching glyphs.
            img.rgb[static_cast<size_t>(y) * img.width + x] =
                y < img.height / 2 ? r & 0xFFFFFF : ((r & 0x3F) == 0 ? kWhite : kBackground);
        }
    EXPECT_TRUE(phonesim::read_screen_text(img).empty());
}

}  // namespace
