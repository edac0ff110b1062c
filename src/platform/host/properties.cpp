// Host backend of the properties.
#include "platform/properties.h"

#include "platform/host/property_files.h"

int property_read(const char* name, char* value, const char* default_value) {
    return host_property_get(name, value, default_value);
}
