// The screen model drawn into a back buffer in memory: pens, bars, wrapped text, line
// drawing and the menu screen.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "graphics/font.h"
#include "graphics/surface.h"
#include "memory_surface.h"
#include "ui/screen.h"

namespace {

// The four channels are laid down in memory order and copied as a whole, so the result equals a
// PIXEL_RGBA_8888 pixel read as uint32_t on a host of either byte order. Alpha is fixed at 255.
uint32_t rgb(int r, int g, int b) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b), 255};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

// Same colour as pen 5 in the pen table test. The ink helpers below count a pixel of any other
// value as ink, so they work only on a screen cleared to this colour first.
const uint32_t kBackground = rgb(33, 16, 28);

// A w x h 32-bit screen whose two pages and back buffer live in memory, with the
// rasteriser set up as the surface sets it up and the screen painted background.
class Screen : public ::testing::Test {
protected:
    // May be called again in the middle of a test to change the size. Assigning the vectors can
    // move their storage, so the attach has to come after it and hand over the new pointers.
    void open(int w, int h) {
        w_ = w;
        h_ = h;
        // Zero differs from kBackground, whose alpha is 255, so a pixel that the clearing below
        // did not reach would show up as ink.
        back_.assign(static_cast<size_t>(w) * h, 0);
        page_[0].assign(back_.size(), 0);
        page_[1].assign(back_.size(), 0);
        if (!default_font) font_load();
        attach_memory_surface(w, h, PIXEL_RGBA_8888, back_.data(), page_[0].data(), page_[1].data());
        ui_clear_screen();
    }
    void SetUp() override { open(480, 800); }
    // The surface is detached while the vectors it points into still exist. The two menu flags are
    // globals that outlive the fixture, so they go back to 0 for the next test.
    void TearDown() override {
        detach_memory_surface();
        show_menu = 0;
        text_visible = 0;
    }

    // Rows are packed with no padding, hence y * w_ + x. There is no range check: the caller keeps
    // x below w_ and y below h_.
    uint32_t at(int x, int y) const { return back_[static_cast<size_t>(y) * w_ + x]; }
    bool ink(int x0, int y0, int x1, int y1) const {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (at(x, y) != kBackground) return true;
        return false;
    }
    // Leftmost and one past the rightmost inked column of a text row; {0, 0} if none.
    std::pair<int, int> ink_span(int row) const {
        // An inked pixel raises hi to at least 1, so hi still at 0 means an empty row. Ink in
        // columns 3 and 7 gives {3, 8}.
        int lo = w_, hi = 0;
        for (int y = row * ROW_HEIGHT; y < (row + 1) * ROW_HEIGHT && y < h_; ++y)
            for (int x = 0; x < w_; ++x)
                if (at(x, y) != kBackground) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x + 1);
                }
        return hi ? std::make_pair(lo, hi) : std::make_pair(0, 0);
    }
    // As a set, the result depends neither on the order of drawing nor on a pixel being drawn
    // twice, and compares directly with a list of expected points.
    std::set<std::pair<int, int>> inked() const {
        std::set<std::pair<int, int>> out;
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x)
                if (at(x, y) != kBackground) out.insert({x, y});
        return out;
    }

    int w_ = 0, h_ = 0;
    std::vector<uint32_t> back_, page_[2];
};

std::string repeat(const char* piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

TEST_F(Screen, PenColoursFollowTheTable) {
    const struct {
        // Codes 11, -1 and 1000 lie outside the coloured entries and expect opaque black, the same
        // as code 1.
        int code;
        uint32_t color;
    } cases[] = {
        {0, rgb(255, 255, 255)}, {1, rgb(0, 0, 0)},       {2, rgb(255, 0, 0)},       {3, rgb(0, 0, 255)},
        {4, rgb(0, 255, 0)},     {5, rgb(33, 16, 28)},    {6, rgb(255, 255, 255)},   {7, rgb(62, 30, 51)},
        {8, rgb(235, 214, 228)}, {9, rgb(201, 143, 182)}, {10, rgb(17, 9, 14)},      {11, rgb(0, 0, 0)},
        {-1, rgb(0, 0, 0)},      {1000, rgb(0, 0, 0)},
    };
    for (const auto& k : cases) {
        // White goes down first so that the colour of the case before cannot pass for this one:
        // code 11 leaves black, which is also what -1 expects.
        ui_set_pen(UI_WHITE);
        surface_fill(0, 0, 1, 1);
        ui_set_pen(k.code);
        surface_fill(0, 0, 1, 1);
        EXPECT_EQ(at(0, 0), k.color) << "pen " << k.code;
    }
}

TEST_F(Screen, ClearScreenShowsTheBackgroundEverywhere) {
    ui_set_pen(UI_RED);
    surface_fill(0, 0, w_, h_);
    ui_clear_screen();
    // The check below relies on this flip landing in page_[1]. That page was filled with zeros by
    // open(), so finding the background there shows that the back buffer was copied.
    surface_flip();
    for (uint32_t p : page_[1]) ASSERT_EQ(p, kBackground);
    // The pen stays on the background colour.
    surface_fill(0, 0, 1, 1);
    // The pixel was background already, so a fill with a pen of another colour would be seen here.
    EXPECT_EQ(at(0, 0), kBackground);
}

TEST_F(Screen, BarsAndErasedRowsCoverTheirRectangles) {
    ui_set_pen(UI_RED);
    surface_fill(0, 0, w_, h_);
    ui_erase_rows(3, 2);
    EXPECT_EQ(at(0, 3 * ROW_HEIGHT - 1), rgb(255, 0, 0));
    EXPECT_EQ(at(0, 3 * ROW_HEIGHT), kBackground);
    EXPECT_EQ(at(w_ - 1, 5 * ROW_HEIGHT - 1), kBackground);
    EXPECT_EQ(at(0, 5 * ROW_HEIGHT), rgb(255, 0, 0));

    ui_draw_title("");
    EXPECT_EQ(at(w_ - 1, 0), rgb(62, 30, 51));
    EXPECT_EQ(at(w_ - 1, BAR_HEIGHT - 1), rgb(62, 30, 51));
    EXPECT_EQ(at(w_ - 1, BAR_HEIGHT), rgb(255, 0, 0));
    // No pen is set before this fill, so the pixel takes whatever pen ui_draw_title left behind.
    surface_fill(0, 100, 1, 101);
    EXPECT_EQ(at(0, 100), rgb(235, 214, 228)) << "the title leaves the text pen";

    // Null labels are accepted and leave a plain bar, so the middle column can be checked without
    // meeting a glyph.
    ui_draw_button_bar(nullptr, nullptr, nullptr);
    EXPECT_EQ(at(w_ / 2, h_ - BAR_HEIGHT - 1), rgb(255, 0, 0));
    EXPECT_EQ(at(w_ / 2, h_ - BAR_HEIGHT), rgb(62, 30, 51));
    EXPECT_EQ(at(w_ / 2, h_ - 1), rgb(62, 30, 51));
}

TEST_F(Screen, ButtonLabelsSitAtTheirPlaces) {
    ui_draw_button_bar("A", "B", "C");
    const int top = h_ - 17 - 33;  // glyph tops above the labels' baseline
    const struct {
        int x;
    } labels[] = {{0}, {w_ / 2 - 36}, {w_ - 72}};
    for (const auto& l : labels) {
        bool found = false;
        for (int y = top; y < top + 35 && !found; ++y)
            for (int x = l.x; x < l.x + CELL_WIDTH && !found; ++x) found = at(x, y) == rgb(235, 214, 228);
        EXPECT_TRUE(found) << "label at x " << l.x;
    }
}

TEST_F(Screen, DrawLineSetsTheWalkedPixels) {
    using Points = std::set<std::pair<int, int>>;
    // The starting point is not drawn. Going toward larger coordinates the end point is: 10 to 13
    // sets 11, 12, 13. Going back, both ends are left out: 13 to 10 sets 11 and 12. A line of one
    // point therefore draws nothing. The longer axis is stepped and the other computed: from (0,0)
    // to (2,4), y = 3 gives x = 3 * 2 / 4 = 1.
    const struct {
        int x0, y0, x1, y1;
        Points expect;
    } cases[] = {
        {10, 10, 13, 10, {{11, 10}, {12, 10}, {13, 10}}},
        {13, 10, 10, 10, {{11, 10}, {12, 10}}},
        {5, 5, 5, 5, {}},
        {10, 10, 10, 13, {{10, 11}, {10, 12}, {10, 13}}},
        {10, 13, 10, 10, {{10, 11}, {10, 12}}},
        {0, 0, 2, 4, {{0, 1}, {1, 2}, {1, 3}, {2, 4}}},
        {2, 4, 0, 0, {{0, 1}, {1, 2}, {1, 3}}},
        {10, 10, 14, 8, {{11, 10}, {12, 9}, {13, 9}, {14, 8}}},  // divisions truncate toward zero
        {3, 3, 6, 6, {{4, 4}, {5, 5}, {6, 6}}},
        {-3, 1, 2, 1, {{0, 1}, {1, 1}, {2, 1}}},  // off-screen points are dropped
        {478, 5, 482, 5, {{479, 5}}},
    };
    for (const auto& k : cases) {
        // inked() looks at the whole screen, so the line of the previous case has to be gone.
        ui_clear_screen();
        ui_set_pen(UI_WHITE);
        ui_draw_line(k.x0, k.y0, k.x1, k.y1);
        EXPECT_EQ(inked(), k.expect) << k.x0 << "," << k.y0 << " to " << k.x1 << "," << k.y1;
    }
}

TEST(Utf8Prefix, CountsCharactersByTheirLeadByte) {
    // n counts characters and the result counts bytes: a four-byte character and "!" with n = 2
    // give 5. An n beyond the text stops at its end. The literal "\x80" "A" is split because the
    // hex escape would otherwise swallow the A.
    const struct {
        const char* text;
        int n;
        int expect;
    } cases[] = {
        {"abc", 2, 2},
        {"abc", 9, 3},
        {"\xe6\xb5\x8b\xe8\xaf\x95", 1, 3},  // two three-byte characters
        {"\xe6\xb5\x8b\xe8\xaf\x95", 5, 6},
        {"\xc3\xa9z", 1, 2},
        {"\x80" "A", 1, 1},  // a stray continuation byte is a character of its own
        {"\xf0\x9f\x98\x80!", 2, 5},
        {"a\xe4", 5, 2},  // a sequence cut by the end never reaches past it
        {"", 3, 0},
        {"abc", 0, 0},
    };
    for (const auto& k : cases) EXPECT_EQ(utf8_prefix_bytes(k.text, k.n), k.expect) << k.text << " n " << k.n;
}

// A row of expected ink: the text of row `row` covers [x_begin, x_end), and its last
// glyph is `last_width` wide (its ink ends inside that glyph's cell).
struct InkRow {
    int row;
    int x_begin;
    int x_end;
    // Sets how far short of x_end the ink may stop. For {2, 0, 468, 18} the end of the ink may be
    // anywhere from 451 to 468.
    int last_width;
};

TEST_F(Screen, PutTextWrapsByTheScreenWidth) {
    const std::string hanzi = repeat("\xe6\xb5\x8b", 20);  // 20 x "测"
    const std::string mixed = repeat("A", 20) + "\xe6\xb5\x8b";
    const struct {
        const char* name;
        int width;
        int row, col;
        std::string text;
        // The row after the last one used: 60 letters at 26 a row fill rows 2, 3 and 4 and return
        // 5. Empty text returns its own row. One wide character sets the limit for the whole text,
        // 480 / 29 = 16, even for its letters. The column is not counted in the limit, so five
        // letters from column 24 stay on one row and are cut at the edge. A row takes at least one
        // character, so "AB" on a 10-pixel screen goes from row 2 to 4.
        int returns;
        std::vector<InkRow> rows;
    } cases[] = {
        {"ascii 60", 480, 2, 0, repeat("A", 60), 5,
         {{2, 0, 26 * 18, 18}, {3, 0, 26 * 18, 18}, {4, 0, 8 * 18, 18}}},
        {"hanzi 20", 480, 2, 0, hanzi, 4, {{2, 0, 16 * 29, 29}, {3, 0, 4 * 29, 29}}},
        {"ascii and one hanzi", 480, 2, 0, mixed, 4, {{2, 0, 16 * 18, 18}, {3, 0, 4 * 18 + 29, 29}}},
        {"empty", 480, 6, 3, "", 6, {}},
        {"column offset runs past the edge", 480, 7, 24, repeat("A", 5), 8, {{7, 24 * 18, 480, 12}}},
        {"exactly one row", 480, 1, 0, repeat("A", 26), 2, {{1, 0, 26 * 18, 18}}},
        {"1080 wide", 1080, 3, 0, repeat("A", 61), 5, {{3, 0, 60 * 18, 18}, {4, 0, 18, 18}}},
        {"five cells, ascii", 90, 2, 0, repeat("A", 12), 5, {{2, 0, 90, 18}, {3, 0, 90, 18}, {4, 0, 36, 18}}},
        {"five cells, hanzi", 90, 2, 0, repeat("\xe6\xb5\x8b", 4), 4, {{2, 0, 87, 29}, {3, 0, 29, 29}}},
        {"narrower than a cell", 10, 2, 0, "AB", 4, {}},
        {"narrower than a cell, hanzi", 10, 2, 0, "\xe6\xb5\x8b\xe6\xb5\x8b", 4, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        open(k.width, 800);
        ui_set_pen(UI_WHITE);
        EXPECT_EQ(ui_put_text(k.row, k.col, k.text.c_str()), k.returns);
        if (k.width < CELL_WIDTH) continue;  // nothing of a glyph fits; only termination matters
        // Goes through the whole screen and not just the expected rows, so text spilling into
        // another row is noticed too.
        for (int r = 0; r < 800 / ROW_HEIGHT; ++r) {
            const InkRow* want = nullptr;
            for (const InkRow& ir : k.rows)
                if (ir.row == r) want = &ir;
            const auto span = ink_span(r);
            if (!want) {
                EXPECT_EQ(span, std::make_pair(0, 0)) << "row " << r << " has ink";
                continue;
            }
            EXPECT_GE(span.first, want->x_begin) << "row " << r;
            EXPECT_LT(span.first, want->x_begin + CELL_WIDTH) << "row " << r;
            EXPECT_LE(span.second, want->x_end) << "row " << r;
            EXPECT_GT(span.second, want->x_end - want->last_width) << "row " << r;
        }
    }
}

TEST_F(Screen, ComposeShowsOnlyTheBackgroundUntilTextIsVisible) {
    strcpy(menu_title, "T");
    strcpy(menu_rows[2], "one");
    strcpy(menu_rows[3], "two");
    // Items start at menu_rows[menu_top], while menu_sel counts from the first item: here the
    // selection is menu_rows[3], "two".
    menu_top = 2;
    menu_items = 2;
    menu_sel = 1;
    show_menu = 1;

    // Red everywhere means the composition must repaint the whole buffer to pass, even with
    // show_menu set.
    ui_set_pen(UI_RED);
    surface_fill(0, 0, w_, h_);
    text_visible = 0;
    ui_compose_screen();
    EXPECT_TRUE(inked().empty());

    ui_set_text_visible(1);
    ui_compose_screen();
    // The selection is the last item, so sep equals band + ROW_HEIGHT. The band is one line taller
    // than a row and covers that line as well; the white separator is two lines, at sep + 16 and
    // sep + 17. The rightmost column is sampled because the short texts do not reach it.
    const int band = (menu_top + menu_sel) * ROW_HEIGHT;
    const int sep = (menu_top + menu_items) * ROW_HEIGHT;
    const struct {
        int y;
        uint32_t color;
    } column[] = {
        {0, rgb(62, 30, 51)},          {BAR_HEIGHT - 1, rgb(62, 30, 51)},
        {BAR_HEIGHT, kBackground},     {band - 1, kBackground},
        {band, rgb(201, 143, 182)},    {band + ROW_HEIGHT, rgb(201, 143, 182)},
        {band + ROW_HEIGHT + 1, kBackground}, {sep + 16, rgb(255, 255, 255)},
        {sep + 17, rgb(255, 255, 255)}, {sep + 18, kBackground},
    };
    for (const auto& c : column) EXPECT_EQ(at(w_ - 1, c.y), c.color) << "y " << c.y;
    EXPECT_TRUE(ink(0, 2 * ROW_HEIGHT, w_, 3 * ROW_HEIGHT)) << "the first item";
    // The selected item is drawn in its own pen on the band.
    bool selected_text = false;
    for (int y = band; y < band + ROW_HEIGHT; ++y)
        for (int x = 0; x < 3 * CELL_WIDTH; ++x) selected_text |= at(x, y) == rgb(17, 9, 14);
    EXPECT_TRUE(selected_text);
}

// A highlight moved on a menu screen that nothing else has drawn on is repainted in
// its two rows alone; whatever happened before, the back buffer and the page shown
// after the flip must be those of a menu composed from scratch, in either pixel
// format, and the pen left as such a composition leaves it.
TEST(MenuComposition, AMovedHighlightShowsWhatAWholeCompositionShows) {
    constexpr int kW = 480, kH = 800;
    const char* const items[] = {"- 手机整机测试", "- 手机单项测试", "- 测试报告",
                                 "- 软件版本信息", "- 手机校准信息", "< 关闭手机"};
    constexpr int kItems = 6;
    const struct {
        const char* name;
        int from, to;
        // Runs between the old and the new highlight, and works only through the globals and the
        // drawing calls, since a lambda without captures is needed for a plain function pointer.
        void (*between)();
    } cases[] = {
        {"down one", 0, 1, [] {}},
        {"up one", 3, 2, [] {}},
        {"round from the last to the first", 5, 0, [] {}},
        {"from the first to the last", 0, 5, [] {}},
        {"nowhere", 2, 2, [] {}},
        {"after a test drew on the screen", 1, 2,
         [] {
             ui_set_pen(UI_GREEN);
             ui_put_text(9, 3, "测试成功!");
             surface_flip();
         }},
        {"after a test drew and did not flip", 4, 3, [] { ui_erase_rows(2, 1); }},
        {"with an item's text changed", 0, 1, [] { strcpy(menu_rows[5], "- changed"); }},
        {"with the title changed", 0, 1, [] { strcpy(menu_title, "other"); }},
        {"after the menu was closed", 0, 1,
         [] {
             // The composition without a menu replaces what is on the screen, so the next one
             // cannot build on the earlier menu although the flag is set again.
             show_menu = 0;
             ui_compose_and_flip();
             show_menu = 1;
         }},
    };
    if (!default_font) font_load();
    for (uint8_t fmt : {PIXEL_RGBA_8888, PIXEL_RGB_565}) {
        const size_t bytes = static_cast<size_t>(kW) * kH * (fmt == PIXEL_RGB_565 ? 2 : 4);
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << k.name << ", format " << int(fmt));
            auto open_menu = [&](int sel) {
                // Title and rows are wiped and rewritten for each opening, because some cases
                // change them and the globals would carry that text into the next case.
                memset(menu_title, 0, sizeof menu_title);
                strcpy(menu_title, " Velmora工厂测试模式 ");
                memset(menu_rows, 0, sizeof menu_rows);
                for (int i = 0; i < kItems; ++i) strcpy(menu_rows[2 + i], items[i]);
                menu_top = 2;
                menu_items = kItems;
                menu_sel = sel;
                show_menu = 1;
                text_visible = 1;
            };
            // The menu from scratch at the new highlight, on a fresh buffer.
            std::vector<uint8_t> ref_back(bytes, 0x11), ref_page0(bytes), ref_page1(bytes);
            // The buffers of the two runs start with different fill bytes, so a pixel that a
            // composition never writes shows up as a difference.
            attach_memory_surface(kW, kH, fmt, ref_back.data(), ref_page0.data(), ref_page1.data());
            open_menu(k.to);
            // The reference goes through the same step, so a changed title or item is part of the
            // expected picture.
            k.between();
            menu_sel = k.to;
            ui_compose_and_flip();
            // A copy, because the fill on the next line changes ref_back.
            const std::vector<uint8_t> want = ref_back;
            surface_fill(0, 0, 1, 1);  // with the pen the composition left
            const std::vector<uint8_t> want_pen = ref_back;
            detach_memory_surface();

            std::vector<uint8_t> back(bytes, 0x22), page0(bytes, 0x33), page1(bytes, 0x44);
            attach_memory_surface(kW, kH, fmt, back.data(), page0.data(), page1.data());
            open_menu(k.from);
            // Composed and flipped twice, so that with two pages taking turns both have received
            // the old highlight before the change under test.
            ui_compose_and_flip();
            ui_compose_and_flip();
            k.between();
            menu_sel = k.to;
            ui_compose_and_flip();
            EXPECT_EQ(back, want);
            const std::vector<uint8_t>& shown = active_page ? page1 : page0;
            EXPECT_EQ(shown, back) << "the page on display";
            surface_fill(0, 0, 1, 1);
            // Brings the single filled pixel to the display. The flip may change active_page, so
            // the check after it picks the page anew and does not use the reference taken above.
            surface_flip();
            EXPECT_EQ(back, want_pen) << "the pen after the composition";
            EXPECT_EQ(active_page ? page1 : page0, back) << "the page on display";
            // Must come before the vectors of this pass go out of scope, as the surface points
            // into them.
            detach_memory_surface();
        }
    }
    // This test has no fixture to reset the globals after it.
    show_menu = 0;
    text_visible = 0;
}

}  // namespace
