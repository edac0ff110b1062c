// Where a scenario finds the driver programs it runs inside the phone: those of the
// build the phone runs, as a suite also runs against an ARM phone (PHONESIM_ARCH=arm32)
// and the ARM phone's devices answer in the 32-bit kernel's layouts.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>

inline bool driver_arm32() {
    const char* arch = getenv("PHONESIM_ARCH");
    return arch && strcmp(arch, "arm32") == 0;
}

inline std::string driver_path(const char* name) {
    return std::string(driver_arm32() ? FT_ARM32_DRIVER_DIR : FT_DRIVER_DIR) + "/" + name;
}

// The size of the kernel's input event as the driver reads it.
constexpr size_t kInputEventSize32 = 16;
