// Front camera test: the maker's library starts the camera with its preview, the
// operator judges the picture, the library closes the camera again.
#include <dlfcn.h>

#include "platform/log.h"
#include "tests/camera_library.h"
#include "tests/tests.h"
#include "ui/menu.h"

Verdict test_fcamera_start() {
    LOGD("%s enter\n", __func__);
    Verdict verdict = VERDICT_FAIL;
    void* lib = camera_library_open(__func__);
    if (lib != nullptr) {
        auto init = reinterpret_cast<CameraInitFn>(dlsym(lib, "eng_test_camera_init"));
        // A library without an init entry opens the camera by itself.
        if (init != nullptr && init(CAMERA_FRONT) != 0) {
            LOGD("%s wdx fail to call eng_test_camera_init \n", __func__);
        } else {
            LOGD("%s start preview with front camera\n", __func__);
            verdict = ui_ask_verdict("成功", "失败", "返回");
            auto close = reinterpret_cast<CameraCloseFn>(dlsym(lib, "eng_test_camera_close"));
            if (close != nullptr) close();
        }
    }
    return camera_show_result("- 前置摄像头", verdict);
}
