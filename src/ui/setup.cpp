// Brings the user interface up: the surface, the input devices, the text grid and
// the two threads that run for the life of the process.
#include <pthread.h>

#include "graphics/surface.h"
#include "input/input.h"
#include "platform/log.h"
#include "ui/menu.h"
#include "ui/screen.h"

namespace {

void start_detached(void* (*body)(void*)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) == 0) pthread_detach(thread);
}

}  // namespace

void ui_setup() {
    surface_open();
    input_open_devices();

    int height = surface_height();
    text_rows = height / ROW_HEIGHT;
    LOGD("fb_h=%d, rows=%d\n\n", height, text_rows);
    if (text_rows > MAX_TEXT_ROWS) text_rows = MAX_TEXT_ROWS;

    int width = surface_width();
    text_cols = width / CELL_WIDTH;
    LOGD("fb_w=%d, cols=%d\n\n", width, text_cols);
    if (text_cols > MAX_TEXT_COLS - 1) text_cols = MAX_TEXT_COLS - 1;

    start_detached(ui_progress_ticker);
    start_detached(ui_event_thread);
}
