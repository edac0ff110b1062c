// Android backend of the properties: libcutils' property_get.
#include <string.h>

#include "platform/properties.h"

extern "C" int property_get(const char* key, char* value, const char* default_value);

int property_read(const char* name, char* value, const char* default_value) {
    int n = property_get(name, value, default_value);
    value[PROPERTY_VALUE_MAX - 1] = '\0';
    return n < 0 ? static_cast<int>(strlen(value)) : n;
}
