// Touch-panel test: a frame of 66 cells along the screen's edges, each to be reached
// by the operator's finger.
#pragma once

#include <atomic>

#include "input/input.h"

constexpr int TP_COLUMN_RECTS = 23;
constexpr int TP_ROW_RECTS = 10;
constexpr int TP_RECT_TOTAL = 2 * TP_COLUMN_RECTS + 2 * TP_ROW_RECTS;
// The corner cells of the two rows lie on the columns' cells and start counted.
constexpr int TP_PRESET_RECTS = 4;

struct TouchPoint {
    int x, y;
};

struct TouchRect {
    TouchPoint top_left, top_right, bottom_left, bottom_right;
    int touched;
};

extern TouchRect tp_left_rects[TP_COLUMN_RECTS];
extern TouchRect tp_right_rects[TP_COLUMN_RECTS];
extern TouchRect tp_top_rects[TP_ROW_RECTS];
extern TouchRect tp_bottom_rects[TP_ROW_RECTS];
extern int rect_w, rect_h, rect_cnt;
// The controller's maximum X and Y once the worker has read them; the screen size before.
extern int tp_range_x, tp_range_y;
extern std::atomic<int> tp_running;

// The screen size the test works in, the cells' size and a fresh stroke.
void tp_reset(int width, int height);
void tp_draw_grid();
void tp_mark_rect(int x, int y);
// One event of the controller, as the worker handles it: the trail and the cells.
void tp_handle_event(const InputEventRecord& event);
void* tp_thread(void*);
