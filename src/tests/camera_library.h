// What the two camera tests share: the maker's camera engineering library, found by
// the board name, and the result screen.
#pragma once

#include "common/types.h"

// The library's entry points as the tests call them: our own declarations, as the
// maker ships no header for the library that is loaded at run time.
using CameraInitFn = int (*)(int camera);  // 1 front, 0 back; 0 = success
using CameraFlashFn = int (*)(int mode);   // 2 on, 0 off; 0 = success
using CameraCloseFn = void (*)();

constexpr int CAMERA_FRONT = 1;
constexpr int CAMERA_BACK = 0;
constexpr int CAMERA_FLASH_ON = 2;
constexpr int CAMERA_FLASH_OFF = 0;

// Room for the library path: 59 characters and the NUL.
constexpr int CAMERA_PATH_SIZE = 60;

// Builds "/system/lib/hw/camera.<ro.hardware>.so" into path. Returns 0, or -1 when the
// board name does not fit: a cut path would name some other file.
int camera_library_path(char (&path)[CAMERA_PATH_SIZE]);
// Loads the library for the caller (whose name the log lines carry); null when it is
// missing, not loadable or its path does not fit. The handle is never released.
void* camera_library_open(const char* caller);
// "测试失败!", "测试成功!" or "测试未完成!" under the title, shown for a second.
Verdict camera_show_result(const char* title, Verdict verdict);
