// Back camera test: as the front camera, with the flash light on while the operator
// judges the picture. A failing init or flash call is only logged: the operator
// still sees whether the picture came.
#include <dlfcn.h>

#include "platform/log.h"
#include "tests/camera_library.h"
#include "tests/tests.h"
#include "ui/menu.h"

namespace {

constexpr const char kTest[] = "test_bcamera_start";

Verdict run_back_camera(void* lib) {
    auto init = reinterpret_cast<CameraInitFn>(dlsym(lib, "eng_test_camera_init"));
    if (init == nullptr) {
        LOGD("%s fail to find eng_test_camera_init() \n", kTest);
        return VERDICT_FAIL;
    }
    if (init(CAMERA_BACK) != 0) LOGD("%s fail to call eng_test_camera_init \n", kTest);

    auto flash = reinterpret_cast<CameraFlashFn>(dlsym(lib, "eng_test_flashlight_ctrl"));
    if (flash == nullptr) {
        LOGD("%s fail to find eng_test_flashlight_ctrl() \n", kTest);
        return VERDICT_FAIL;
    }
    if (flash(CAMERA_FLASH_ON) != 0) LOGD("%s fail to open flash light \n", kTest);

    LOGD("%s start preview with Back camera\n", kTest);
    Verdict verdict = ui_ask_verdict("成功", "失败", "返回");

    if (flash(CAMERA_FLASH_OFF) != 0) LOGD("%s wdx fail to close flash light \n", kTest);
    auto close = reinterpret_cast<CameraCloseFn>(dlsym(lib, "eng_test_camera_close"));
    if (close != nullptr) {
        close();
    } else {
        LOGD("%s fail to find eng_test_camera_close \n", kTest);
    }
    return verdict;
}

}  // namespace

Verdict test_bcamera_start() {
    LOGD("%s enter\n", __func__);
    void* lib = camera_library_open(__func__);
    Verdict verdict = lib != nullptr ? run_back_camera(lib) : VERDICT_FAIL;
    return camera_show_result("- 后置摄像头", verdict);
}
