// Android backend of the properties: libcutils' property_get.
#include "platform/properties.h"

#include <string.h>

int property_read(const char* name, char* value, const char* default_value) {
    // Callers rely on a terminated text, also where neither a value nor a default was
    // copied, and on no more than the buffer's last byte being used.
    value[0] = '\0';
    property_get(name, value, default_value);
    value[PROPERTY_VALUE_MAX - 1] = '\0';
    return static_cast<int>(strlen(value));
}
