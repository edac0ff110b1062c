/*
 * Probes the lock without blocking, so the notice is drawn only when the first try fails; on
 * return the lock is free again for the caller's scan.
 */
#include "tests/scan_wait.h"

#include "graphics/surface.h"
#include "platform/log.h"
#include "ui/screen.h"

void eng_wait_startup_scan(std::mutex& scan_lock, int row, const char* caller) {
    if (scan_lock.try_lock()) {
        scan_lock.unlock();
        return;
    }
    LOGD("[%s]: the start-up scan is still running, waiting for it\n\n", caller);
    ui_set_pen(UI_WHITE);
    ui_put_text(row, 0, "等待开机扫描结束...");
    surface_flip();
    { std::lock_guard<std::mutex> wait(scan_lock); }
    LOGD("[%s]: the start-up scan has ended\n\n", caller);
    ui_erase_rows(row, 1);
    surface_flip();
}
