// The preload shim: the only piece between the program and the emulated devices. It
// knows no device: it reads the phone's route table and hands the opens, ioctls,
// closes and system calls of routed paths to the device server.
//
// Nothing here may assume the program is C++ or uses threads: the shim is preloaded
// into every process of the phone (the program, its shell commands, test suites).
#pragma once

namespace phonesim {

// The phone's state directory as the program sees it; phone-sim writes the profile,
// the route table and the device socket there.
constexpr const char* SHIM_STATE_DIR = "/dev/.phonesim";

}  // namespace phonesim
