// The host's own property reader, behind both properties backends off the phone: the
// host one, and libcutils' property_get where the Android backend runs on a host
// whose libcutils has none.
#pragma once

// As property_read (platform/properties.h).
int host_property_get(const char* name, char* value, const char* default_value);
