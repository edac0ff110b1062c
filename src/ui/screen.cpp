// The screen model: rows of text on a 35-pixel grid, the fixed colours, the title and
// button bars, wrapped text, and the menu screen composed from the menu state.
#include "ui/screen.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "common/types.h"
#include "graphics/font.h"
#include "graphics/raster.h"
#include "graphics/surface.h"
#include "platform/log.h"

int text_rows = 0;
int text_cols = 0;
int text_visible = 0;
char menu_title[MENU_TITLE_SIZE];
char menu_rows[MAX_TEXT_ROWS][MAX_TEXT_COLS];
int menu_top = 2;
int menu_items = 0;
int menu_sel = 0;
int show_menu = 0;
pthread_mutex_t ui_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

struct Rgb {
    int r, g, b;
};

constexpr Rgb kPens[] = {
    {255, 255, 255},  // white text
    {0, 0, 0},        // black
    {255, 0, 0},      // failed
    {0, 0, 255},      // blue
    {0, 255, 0},      // passed
    {33, 16, 28},     // background
    {255, 255, 255},  // menu text
    {62, 30, 51},     // title and button bars
    {235, 214, 228},  // title and button text
    {201, 143, 182},  // highlight band
    {17, 9, 14},      // selected item text
};
constexpr int kPenCount = sizeof kPens / sizeof kPens[0];

constexpr int kTitleBaseline = 52;
constexpr int kButtonBaselineAboveBottom = 17;
constexpr int kMiddleLabelLeftOfCentre = 36;
constexpr int kRightLabelFromEdge = 72;
constexpr int kLineBufferSize = 256;

// Bytes of the character that starts with `lead`: its leading one-bits, at least one.
int char_bytes(unsigned char lead) {
    int n = 0;
    while (n < 8 && (lead & (0x80u >> n))) ++n;
    return n <= 1 ? 1 : n;
}

// Length of the character at text, cut short where the text ends inside it, so that
// a truncated sequence never walks past the terminating zero.
int char_span(const char* text) {
    const int want = char_bytes(static_cast<unsigned char>(text[0]));
    int n = 1;
    while (n < want && text[n] != '\0') ++n;
    return n;
}

// The inputs of the menu screen as the last composition drew them, and the
// rasteriser's draw count when it was done. While nothing else has drawn since, the
// back buffer still holds that screen, and a composition that differs from it only in
// the highlighted item repaints just the rows of the two items.
struct MenuScreenState {
    bool valid;
    unsigned draw_count;
    int width, height, visible, menu;
    int top, items, sel;
    char title[MENU_TITLE_SIZE];
    char rows[MAX_TEXT_ROWS][MAX_TEXT_COLS];
};
MenuScreenState s_drawn;

MenuScreenState menu_screen_now() {
    MenuScreenState m;
    memset(&m, 0, sizeof m);
    m.width = surface_width();
    m.height = surface_height();
    m.visible = __atomic_load_n(&text_visible, __ATOMIC_ACQUIRE) ? 1 : 0;
    m.menu = show_menu ? 1 : 0;
    if (m.visible && m.menu) {
        m.top = menu_top;
        m.items = menu_items;
        m.sel = menu_sel;
        memcpy(m.title, menu_title, sizeof m.title);
        memcpy(m.rows, menu_rows, sizeof m.rows);
    }
    return m;
}

bool same_but_highlight(const MenuScreenState& a, const MenuScreenState& b) {
    return a.width == b.width && a.height == b.height && a.visible == b.visible && a.menu == b.menu &&
           a.top == b.top && a.items == b.items && memcmp(a.title, b.title, sizeof a.title) == 0 &&
           memcmp(a.rows, b.rows, sizeof a.rows) == 0;
}

// The pixel rows [top, bottom) that text drawn at a baseline may ink; false without
// a font, when text draws nothing.
bool text_rows_at(int baseline, int* top, int* bottom) {
    font_wait();
    const BitmapFont* font = default_font;
    if (!font || font->glyph_count == 0) return false;
    int tallest = font->heights[0];
    if (font->heights[font->glyph_count - 1] > tallest)
        tallest = font->heights[font->glyph_count - 1];
    *top = baseline - font->baseline_offset;
    *bottom = *top + tallest;
    return true;
}

// The pixel rows that the highlight of screen row `row` decides: its band, which
// reaches one pixel into the next row, and the row's text.
void highlight_rows(int row, int* top, int* bottom) {
    *top = row * ROW_HEIGHT;
    *bottom = (row + 1) * ROW_HEIGHT + 1;
    int text_top, text_bottom;
    if (!text_rows_at(row_baseline(row), &text_top, &text_bottom)) return;
    if (text_top < *top) *top = text_top;
    if (text_bottom > *bottom) *bottom = text_bottom;
}

// Whether text at a baseline may ink a pixel row in [top, bottom): text wholly outside
// the rows being painted would be clipped away, and is not drawn at all.
bool text_meets_rows(int baseline, int top, int bottom) {
    int text_top, text_bottom;
    return text_rows_at(baseline, &text_top, &text_bottom) && text_top < bottom &&
           text_bottom > top;
}

// The menu screen as its state gives it, from the background up, in pixel rows
// [top, bottom) (the whole screen unless a repaint is clipped to fewer).
void paint_menu_screen(int top = 0, int bottom = INT_MAX) {
    ui_paint_background();
    if (!__atomic_load_n(&text_visible, __ATOMIC_ACQUIRE)) return;
    if (!show_menu) return;

    const int w = surface_width();
    if (top < BAR_HEIGHT || text_meets_rows(kTitleBaseline, top, bottom)) {
        ui_draw_title(menu_title);
    }

    const int sel_row = menu_top + menu_sel;
    ui_set_pen(UI_HIGHLIGHT);
    surface_fill(0, sel_row * ROW_HEIGHT, w, (sel_row + 1) * ROW_HEIGHT + 1);

    ui_set_pen(UI_MENU_TEXT);
    int end = menu_top + menu_items;
    if (end > MAX_TEXT_ROWS) end = MAX_TEXT_ROWS;
    for (int i = 0; i < end; ++i) {
        if (menu_rows[i][0] == '\0' || !text_meets_rows(row_baseline(i), top, bottom)) continue;
        if (i == sel_row) {
            ui_set_pen(UI_SELECTED_TEXT);
            surface_draw_text(0, row_baseline(i), menu_rows[i]);
            ui_set_pen(UI_MENU_TEXT);
        } else {
            surface_draw_text(0, row_baseline(i), menu_rows[i]);
        }
    }

    const int r = menu_top + menu_items;
    surface_fill(0, r * ROW_HEIGHT + 16, w, r * ROW_HEIGHT + 18);
}

// The whole composition inside rows [top, bottom) alone: there the pixels come out as
// a whole composition leaves them, and the pen and texturing are left as it leaves
// them.
void paint_menu_rows(int top, int bottom) {
    raster_scissor(raster_ctx, 0, top, surface_width(), bottom);
    raster_enable(raster_ctx, RASTER_SCISSOR_TEST);
    paint_menu_screen(top, bottom);
    raster_disable(raster_ctx, RASTER_SCISSOR_TEST);
}

void draw_piece(int x, int row, const char* piece, size_t bytes) {
    char line[kLineBufferSize];
    memset(line, 0, sizeof line);
    memcpy(line, piece, bytes < sizeof line - 1 ? bytes : sizeof line - 1);
    surface_draw_text(x, row_baseline(row), line);
}

}  // namespace

void ui_set_text_visible(int visible) {
    // Written once by start-up and read by the event thread: store it atomically.
    __atomic_store_n(&text_visible, visible, __ATOMIC_RELEASE);
}

int ui_text_visible() {
    pthread_mutex_lock(&ui_lock);
    const int visible = __atomic_load_n(&text_visible, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&ui_lock);
    LOGD("ui_text_visible %d\n\n", visible);
    return visible;
}

void ui_set_pen(int color) {
    const Rgb c = color >= 0 && color < kPenCount ? kPens[color] : Rgb{0, 0, 0};
    surface_set_color(c.r, c.g, c.b, 255);
}

void ui_paint_background() {
    ui_set_pen(UI_BACKGROUND);
    surface_fill(0, 0, surface_width(), surface_height());
}

void ui_clear_screen() { ui_paint_background(); }

int ui_draw_title(const char* text) {
    ui_set_pen(UI_BAR);
    surface_fill(0, 0, surface_width(), BAR_HEIGHT);
    ui_set_pen(UI_BAR_TEXT);
    return text ? surface_draw_text(0, kTitleBaseline, text) : 0;
}

int ui_put_text(int row, int col, const char* text) {
    if (!text || text[0] == '\0') return row;
    const size_t len = strlen(text);
    size_t chars = 0;
    for (size_t i = 0; i < len; i += char_span(text + i)) ++chars;

    const int per_row = surface_width() / CELL_WIDTH;
    const int x = col * CELL_WIDTH;
    if (chars == len) {
        // Every byte is a character of its own: cut by bytes. A screen narrower than
        // one cell still gets one character a row, so the text always comes to an end.
        const size_t piece = per_row > 0 ? static_cast<size_t>(per_row) : 1;
        for (size_t off = 0; off < len; off += piece, ++row) {
            draw_piece(x, row, text + off, len - off < piece ? len - off : piece);
        }
        return row;
    }

    // Wide glyphs need room: ten cells fewer than the row has. Screens of ten cells or
    // fewer take as many wide glyphs as fit, and at least one.
    int piece = per_row - 10;
    if (per_row <= 10) piece = per_row * CELL_WIDTH / WIDE_CELL_WIDTH;
    if (piece < 1) piece = 1;
    for (size_t off = 0; off < len; ++row) {
        const int bytes = utf8_prefix_bytes(text + off, piece);
        draw_piece(x, row, text + off, static_cast<size_t>(bytes));
        off += static_cast<size_t>(bytes);
    }
    return row;
}

void ui_erase_rows(int row, int count) {
    ui_set_pen(UI_BACKGROUND);
    surface_fill(0, row * ROW_HEIGHT, surface_width(), (row + count) * ROW_HEIGHT);
}

void ui_draw_button_bar(const char* left, const char* middle, const char* right) {
    const int w = surface_width();
    const int h = surface_height();
    ui_set_pen(UI_BAR);
    surface_fill(0, h - BAR_HEIGHT, w, h);
    ui_set_pen(UI_BAR_TEXT);
    const int y = h - kButtonBaselineAboveBottom;
    if (left) surface_draw_text(0, y, left);
    if (middle) surface_draw_text(w / 2 - kMiddleLabelLeftOfCentre, y, middle);
    if (right) surface_draw_text(w - kRightLabelFromEdge, y, right);
}

void ui_compose_screen() {
    const MenuScreenState now = menu_screen_now();
    const MenuScreenState& was = s_drawn;
    if (!was.valid || was.draw_count != raster_draw_count(raster_ctx) || !same_but_highlight(was, now)) {
        paint_menu_screen();
    } else if (was.sel == now.sel) {
        paint_menu_rows(0, 0);  // the same screen: nothing to paint
    } else {
        int top, bottom;
        highlight_rows(was.top + was.sel, &top, &bottom);
        paint_menu_rows(top, bottom);
        highlight_rows(now.top + now.sel, &top, &bottom);
        paint_menu_rows(top, bottom);
    }
    s_drawn = now;
    s_drawn.valid = true;
    s_drawn.draw_count = raster_draw_count(raster_ctx);
}

void ui_compose_and_flip() {
    ui_compose_screen();
    surface_flip();
}

void ui_reset_background() {
    pthread_mutex_lock(&ui_lock);
    ui_compose_and_flip();
    pthread_mutex_unlock(&ui_lock);
}

void ui_draw_line(int x0, int y0, int x1, int y1) {
    // Products are taken in 64 bits: screen coordinates are small, touch input may not be.
    const long long dx = static_cast<long long>(x1) - x0;
    const long long dy = static_cast<long long>(y1) - y0;
    const long long w = surface_width();
    const long long h = surface_height();
    auto point = [w, h](long long x, long long y) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        surface_fill(static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + 1), static_cast<int>(y + 1));
    };
    if (dx == 0 && dy == 0) return;
    const long long adx = dx < 0 ? -dx : dx;
    const long long ady = dy < 0 ? -dy : dy;
    // Walked forwards the start point is left out; walked backwards both ends are.
    if (adx >= ady) {
        if (x1 >= x0) {
            for (long long x = x0 + 1LL; x <= x1; ++x) point(x, y0 + ((x - x0) * dy) / dx);
        } else {
            for (long long x = x1 + 1LL; x < x0; ++x) point(x, y1 + ((x - x1) * dy) / dx);
        }
    } else {
        if (y1 >= y0) {
            for (long long y = y0 + 1LL; y <= y1; ++y) point(x0 + ((y - y0) * dx) / dy, y);
        } else {
            for (long long y = y1 + 1LL; y < y0; ++y) point(x1 + ((y - y1) * dx) / dy, y);
        }
    }
}

int utf8_prefix_bytes(const char* text, int n) {
    if (!text) return 0;
    int off = 0;
    for (int count = 0; count < n && text[off] != '\0'; ++count) off += char_span(text + off);
    return off;
}

void* ui_progress_ticker(void*) {
    for (;;) {
        usleep(66666);
        pthread_mutex_lock(&ui_lock);
        pthread_mutex_unlock(&ui_lock);
    }
    return nullptr;
}
