// libcutils' property_get where the Android backend runs on a host: Debian's host
// libcutils carries none (its properties live in the phone's C library), so the
// host's own reader answers it, with the signature of the platform's header.
#include <cutils/properties.h>

#include "platform/host/property_files.h"

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    return host_property_get(key, value, default_value);
}
