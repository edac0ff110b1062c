// The Bluetooth and Wi-Fi scans run once on the start-up thread and again from the
// menu. Each scan holds its own lock for its whole run, so that a menu test never
// drives the module, the supplicant or their files while the start-up run does.
#pragma once

#include <mutex>

// Before a menu test scans: when the start-up run still holds scan_lock, says so at
// the given row, waits until that run has ended, and erases the row again. The
// start-up run is itself bounded in time, so the wait ends.
void eng_wait_startup_scan(std::mutex& scan_lock, int row, const char* caller);
