// System properties of the phone.
#pragma once

// Room a value buffer must have: 91 characters and the terminating NUL.
constexpr int PROPERTY_VALUE_MAX = 92;

// Copies the property's value, or the default when it is not set (an empty text
// for a null default), into value, which holds PROPERTY_VALUE_MAX bytes. Returns the
// length copied. The buffer is always terminated.
int property_read(const char* name, char* value, const char* default_value);
