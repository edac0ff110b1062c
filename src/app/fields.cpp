// Fields of the modem's answer lines: "+EUICC: 0,0,1" is a prefix up to ':' and then
// comma-separated fields. The fields are cut in place, so the caller's buffer must be
// writable and stay alive while the fields are used.
#include "app/fields.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

int tok_start(char** cursor) {
    if (*cursor == nullptr) return -1;
    char* colon = strchr(*cursor, ':');
    if (colon == nullptr) {
        *cursor = nullptr;
        return -1;
    }
    *cursor = colon + 1;
    return 0;
}

char* tok_next(char** cursor) {
    if (*cursor == nullptr) return nullptr;
    while (**cursor != '\0' && isspace(static_cast<unsigned char>(**cursor))) ++*cursor;
    return strsep(cursor, ",");
}

int tok_next_int(char** cursor, int* out) {
    if (*cursor == nullptr) return -1;
    char* field = tok_next(cursor);
    if (field == nullptr) return -1;
    char* end = nullptr;
    *out = decimal_int(field, &end);
    return end == field ? -1 : 0;
}

int decimal_int(const char* text, char** end) {
    long v = strtol(text, end, 10);
    // The phone's long is 32 bits, where strtol saturates; do the same on a 64-bit host.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int>(v);
}
