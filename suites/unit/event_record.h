// An input event record as a device would deliver it, time stamp zero.
#pragma once

#include <string.h>

#include "input/input.h"

inline InputEventRecord ev(int type, int code, int value) {
    InputEventRecord e;
    memset(&e, 0, sizeof e);
    e.type = static_cast<__u16>(type);
    e.code = static_cast<__u16>(code);
    e.value = value;
    return e;
}
