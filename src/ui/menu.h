// Menus, the input event thread and the verdict prompt; ui_setup brings the UI up.
#pragma once

#include "common/types.h"
#include "input/input.h"

enum MenuAction : int {
    NO_ACTION = -1,
    HIGHLIGHT_UP = -2,
    HIGHLIGHT_DOWN = -3,
    SELECT_ITEM = -4,
    GO_BACK = -5,
};

// Surface, input devices, text rows and columns, and the two UI threads.
void ui_setup();
void* ui_event_thread(void*);
// One pass of the event thread for an event read from fd (-1: from no device):
// touch translation, REL_Y movement summed in *rel_sum into arrow keys, then the
// key queue. Returns 1 when a key was queued.
int ui_handle_event(int fd, InputEventRecord* event, int* rel_sum);
int device_handle_key(int key, int visible);
int ui_menu_open(const char* title, const char* const* items, int initial);
int ui_update_menu(int sel);
void ui_menu_close();
int ui_menu_run(const char* title, const char* const* items, int is_root, int initial);
Verdict ui_ask_verdict(const char* left, const char* middle, const char* right);
