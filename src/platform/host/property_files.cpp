// The host's own property reader: the files the phone's init reads its properties
// from. The files are read at every call; later files and later lines win, as in init.
#include "platform/host/property_files.h"

#include <stdio.h>
#include <string.h>

#include "platform/properties.h"

namespace {

const char* const kPropertyFiles[] = {"/default.prop", "/system/build.prop"};

bool lookup(const char* path, const char* name, char* value) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    bool found = false;
    size_t name_len = strlen(name);
    char line[512];
    bool continued = false;  // the rest of a line longer than the buffer
    while (fgets(line, sizeof line, f)) {
        const bool starts_line = !continued;
        continued = strchr(line, '\n') == nullptr && !feof(f);
        if (!starts_line) continue;
        char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '#' || strncmp(p, name, name_len) != 0) continue;
        char* q = p + name_len;
        while (*q == ' ' || *q == '\t') ++q;
        if (*q != '=') continue;
        ++q;
        // As init reads these files: blanks around the value are not part of it.
        while (*q == ' ' || *q == '\t') ++q;
        size_t len = strcspn(q, "\r\n");
        while (len > 0 && (q[len - 1] == ' ' || q[len - 1] == '\t')) --len;
        if (len > PROPERTY_VALUE_MAX - 1) len = PROPERTY_VALUE_MAX - 1;
        memcpy(value, q, len);
        value[len] = '\0';
        found = true;
    }
    fclose(f);
    return found;
}

}  // namespace

int host_property_get(const char* name, char* value, const char* default_value) {
    bool found = false;
    for (const char* path : kPropertyFiles) found = lookup(path, name, value) || found;
    if (!found) {
        snprintf(value, PROPERTY_VALUE_MAX, "%s", default_value ? default_value : "");
    }
    return static_cast<int>(strlen(value));
}
