// The screen model: the text grid, the colour table, title and button bars, wrapped
// text, row erasing, line drawing and the composition of the menu screen.
#pragma once

#include <pthread.h>

constexpr int MAX_TEXT_ROWS = 32;
constexpr int MAX_TEXT_COLS = 64;
constexpr int MENU_TITLE_SIZE = 32;

// UiColor codes for ui_set_pen.
enum UiColor : int {
    UI_WHITE = 0,
    UI_BLACK = 1,
    UI_RED = 2,
    UI_BLUE = 3,
    UI_GREEN = 4,
    UI_BACKGROUND = 5,
    UI_MENU_TEXT = 6,
    UI_BAR = 7,
    UI_BAR_TEXT = 8,
    UI_HIGHLIGHT = 9,
    UI_SELECTED_TEXT = 10,
};

// UI state, written by ui_setup and the menus, read by the composition.
extern int text_rows;
extern int text_cols;
extern int text_visible;
extern char menu_title[MENU_TITLE_SIZE];
extern char menu_rows[MAX_TEXT_ROWS][MAX_TEXT_COLS];
extern int menu_top;
extern int menu_items;
extern int menu_sel;
extern int show_menu;
extern pthread_mutex_t ui_lock;

void ui_set_text_visible(int visible);
int ui_text_visible();
void ui_set_pen(int color);
void ui_clear_screen();
void ui_paint_background();
int ui_draw_title(const char* text);
int ui_put_text(int row, int col, const char* text);
void ui_erase_rows(int row, int count);
void ui_draw_button_bar(const char* left, const char* middle, const char* right);
void ui_compose_screen();  // callers hold ui_lock
void ui_compose_and_flip();
void ui_reset_background();
void ui_draw_line(int x0, int y0, int x1, int y1);
int utf8_prefix_bytes(const char* text, int n);
// Pacing thread of the redraw hook; takes and releases ui_lock 15 times a second.
void* ui_progress_ticker(void*);
