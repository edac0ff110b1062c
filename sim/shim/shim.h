// What the preload shim offers its parts (display, console and power-off in shim.cpp,
// the event devices in shim_input.cpp). Everything here runs inside the phone's
// sandbox, in the program's process.
#pragma once

#include "profile.h"
#include "shim/shim_state.h"

namespace phonesim {

// The phone's state directory as the program sees it; phone-sim writes the profile
// (profile.json) and the shared state file (state) there, and the device server
// listens there (input.sock).
constexpr const char* SHIM_STATE_DIR = "/dev/.phonesim";

// The profile of the phone the program runs on, read once from
// /dev/.phonesim/profile.json. When that file is missing or bad the shim runs with
// the built-in default profile (and says so once on standard error).
const Profile& shim_profile();

// The state shared with phone-sim; never null (a private copy when the state file
// cannot be mapped).
ShimState* shim_state();

// The C library's own calls, bypassing the shim's hooks.
int shim_real_open(const char* path, int flags, int mode);
int shim_real_close(int fd);
int shim_real_ioctl(int fd, unsigned long request, void* arg);

}  // namespace phonesim
