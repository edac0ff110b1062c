/*
 * Builds the board's camera library path, loads the library from it and paints the closing screen
 * of a camera test. The path builder feeds the loader, which turns a path that does not fit and a
 * failed dlopen alike into a null handle. The result screen hands its verdict back unchanged, so a
 * test can end by returning that call.
 */
#include "tests/camera_library.h"

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "ui/screen.h"

#if defined(__ANDROID__) && !defined(__LP64__)
static_assert(RTLD_NOW == 0, "the library is opened with the flags 0 on the phone");
#endif

int camera_library_path(char (&path)[CAMERA_PATH_SIZE]) {
    char board[PROPERTY_VALUE_MAX];
    property_read("ro.hardware", board, nullptr);
    // The fixed parts take 25 characters, so a board name of 34 still fits; with 35, snprintf
    // returns 60 and the path is refused.
    int n = snprintf(path, sizeof path, "%scamera.%s.so", "/system/lib/hw/", board);
    if (n < 0 || n >= CAMERA_PATH_SIZE) {
        LOGD("%s: ro.hardware=%s makes the camera library path too long\n", __func__, board);
        path[0] = '\0';
        return -1;
    }
    return 0;
}

void* camera_library_open(const char* caller) {
    char path[CAMERA_PATH_SIZE];
    void* handle = nullptr;
    if (camera_library_path(path) == 0) {
        // RTLD_NOW is 0 in the phone's 32-bit C library, the flags the library has
        // always been opened with; other C libraries refuse 0.
        handle = dlopen(path, RTLD_NOW);
        if (handle == nullptr) LOGD("%s: %s\n", caller, dlerror());
    }
    if (handle == nullptr) LOGD("%s fail dlopen \n", caller);
    return handle;
}

Verdict camera_show_result(const char* title, Verdict verdict) {
    ui_clear_screen();
    ui_draw_title(title);
    if (verdict == VERDICT_FAIL) {
        ui_set_pen(UI_RED);
        ui_put_text(3, 0, "测试失败!");
    } else if (verdict == VERDICT_PASS) {
        ui_set_pen(UI_GREEN);
        ui_put_text(3, 0, "测试成功!");
    } else {
        ui_set_pen(UI_WHITE);
        ui_put_text(3, 0, "测试未完成!");
    }
    surface_flip();
    sleep(1);
    return verdict;
}
