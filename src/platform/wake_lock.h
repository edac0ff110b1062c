// Wake locks: while one is held, the phone does not suspend. Our own declarations of
// the platform's libhardware_legacy calls, whose header is in no package off the
// phone.
#pragma once

// The lock type this program takes: the processor stays on, the screen may go off.
constexpr int PARTIAL_WAKE_LOCK = 1;

// Take and drop the named lock. Both return the number of bytes written to the
// kernel's wake-lock file, or a negative errno. The platform's own calls on the phone;
// on other hosts the name goes to /sys/power/wake_lock and /sys/power/wake_unlock.
extern "C" int acquire_wake_lock(int lock, const char* id);
extern "C" int release_wake_lock(const char* id);
