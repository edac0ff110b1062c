// Menus, the verdict prompt and the input event thread that feeds them keys.
// Menu state is only touched under ui_lock and the queue only under key_lock; no
// function here holds both.
#include "ui/menu.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "ui/key_queue.h"
#include "ui/screen.h"

namespace {

// Summed REL_Y beyond this many units in one direction makes one arrow key.
constexpr int kRelThreshold = 3;

// Copies at most max bytes of text and terminates; a multi-byte character may be cut,
// as the screen only has room for so many bytes.
void copy_cut(char* dst, const char* text, int max) {
    size_t n = text ? strnlen(text, static_cast<size_t>(max)) : 0;
    memcpy(dst, text ? text : "", n);
    dst[n] = '\0';
}

}  // namespace

int ui_handle_event(int fd, InputEventRecord* event, int* rel_sum) {
    if (fd != -1) input_translate_event(fd, event);
    switch (event->type) {
        case EV_SYN:
            break;
        case EV_REL:
            if (event->code == REL_Y) {
                // The sum stays within the threshold between events, so only this
                // addition could overflow.
                int64_t sum = static_cast<int64_t>(*rel_sum) + event->value;
                if (sum > kRelThreshold || sum < -kRelThreshold) {
                    event->type = EV_KEY;
                    event->code = sum > 0 ? KEY_DOWN : KEY_UP;
                    event->value = 1;
                    sum = 0;
                }
                *rel_sum = static_cast<int>(sum);
            }
            break;
        default:
            *rel_sum = 0;
            break;
    }
    if (event->type != EV_KEY || event->code >= KEY_CODE_LIMIT) return 0;
    // Releases are not keys; presses and auto-repeats are.
    if (event->value <= 0) return 0;
    return ui_queue_key(event->code) == 0;
}

void* ui_event_thread(void*) {
    int rel_sum = 0;
    for (;;) {
        InputEventRecord event;
        int fd = input_wait_event(&event, 0);
        if (fd == -1) continue;
        ui_handle_event(fd, &event, &rel_sum);
    }
    return nullptr;
}

int device_handle_key(int key, int visible) {
    if (!visible) return NO_ACTION;
    switch (key) {
        case KEY_VOLUMEDOWN:
            return HIGHLIGHT_DOWN;
        case KEY_VOLUMEUP:
            return HIGHLIGHT_UP;
        case KEY_POWER:
            return SELECT_ITEM;
        case KEY_BACK:
            return GO_BACK;
        default:
            return NO_ACTION;
    }
}

int ui_menu_open(const char* title, const char* const* items, int initial) {
    pthread_mutex_lock(&ui_lock);
    if (text_rows > 0 && text_cols > 0) {
        int n = text_cols - 1;
        if (n > MAX_TEXT_COLS - 1) n = MAX_TEXT_COLS - 1;
        menu_rows[0][0] = '\0';
        menu_rows[1][0] = '\0';
        memset(menu_title, 0, sizeof menu_title);
        copy_cut(menu_title, title, n < MENU_TITLE_SIZE - 1 ? n : MENU_TITLE_SIZE - 1);
        menu_top = 2;
        int rows = text_rows < MAX_TEXT_ROWS ? text_rows : MAX_TEXT_ROWS;
        int i = menu_top;
        for (; items && i < rows && items[i - menu_top]; ++i) {
            copy_cut(menu_rows[i], items[i - menu_top], n);
        }
        menu_items = i - menu_top;
        show_menu = 1;
        menu_sel = initial >= 0 && initial < menu_items ? initial : 0;
        ui_compose_and_flip();
    }
    int sel = menu_sel;
    pthread_mutex_unlock(&ui_lock);
    return sel;
}

int ui_update_menu(int sel) {
    LOGD("%s: %d\n\n", "ui_update_menu", sel);
    pthread_mutex_lock(&ui_lock);
    if (show_menu) {
        int old = menu_sel;
        if (sel < 0) {
            // An empty menu has no last item to wrap round to.
            sel = menu_items > 0 ? menu_items - 1 : 0;
        } else if (sel >= menu_items) {
            sel = 0;
        }
        menu_sel = sel;
        if (menu_sel != old) ui_compose_and_flip();
    }
    pthread_mutex_unlock(&ui_lock);
    return sel;
}

void ui_menu_close() {
    pthread_mutex_lock(&ui_lock);
    if (show_menu && text_rows > 0 && text_cols > 0) {
        show_menu = 0;
        ui_compose_and_flip();
    }
    pthread_mutex_unlock(&ui_lock);
}

int ui_menu_run(const char* title, const char* const* items, int is_root, int initial) {
    // Keys pressed before the menu was on the screen were not meant for it.
    ui_flush_keys();
    int sel = ui_menu_open(title, items, initial);
    for (;;) {
        int key = ui_wait_key();
        LOGD("ui_wait_key is %d\n\n", key);
        int action = device_handle_key(key, ui_text_visible());
        LOGD("device_handle_key %d\n\n", action);
        switch (action) {
            case GO_BACK:
                LOGD("GO_BACK\n\n");
                if (!is_root) {
                    ui_menu_close();
                    return -1;
                }
                break;
            case SELECT_ITEM:
                LOGD("SELECT_ITEM\n\n");
                ui_menu_close();
                return sel;
            case HIGHLIGHT_DOWN:
                LOGD("HIGHLIGHT_DOWN\n\n");
                sel = ui_update_menu(sel + 1);
                break;
            case HIGHLIGHT_UP:
                LOGD("HIGHLIGHT_UP\n\n");
                sel = ui_update_menu(sel - 1);
                break;
            default:
                LOGD("NO_ACTION\n");
                break;
        }
    }
}

Verdict ui_ask_verdict(const char* left, const char* middle, const char* right) {
    if (left || middle || right) {
        ui_draw_button_bar(left, middle, right);
        surface_flip();
    }
    ui_flush_keys();
    for (;;) {
        switch (ui_wait_key()) {
            case KEY_BACK:
                return VERDICT_UNTESTED;
            case KEY_HOMEPAGE:
                return VERDICT_FAIL;
            case KEY_MENU:
                return VERDICT_PASS;
            default:
                break;
        }
    }
}
