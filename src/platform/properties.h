// System properties of the phone.
#pragma once

#if defined(FT_ANDROID_PLATFORM)
// The platform's own limit (libcutils, from the C library's PROP_VALUE_MAX).
#include <cutils/properties.h>
#else
// Room a value buffer must have: 91 characters and the terminating NUL.
constexpr int PROPERTY_VALUE_MAX = 92;
#endif
// Callers size their buffers and copies by it; a platform with another limit would
// change what they show.
static_assert(PROPERTY_VALUE_MAX == 92, "a property value is 91 characters and a NUL");

// Copies the property's value, or the default when it is not set (an empty text
// for a null default), into value, which holds PROPERTY_VALUE_MAX bytes. Returns the
// length copied. The buffer is always terminated.
int property_read(const char* name, char* value, const char* default_value);
