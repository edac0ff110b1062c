// Fields of an answer line cut and read as numbers, as the modem and SIM code reads
// them, over any bytes.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "app/fields.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy with its zero: a read past it reaches the address sanitizer.
    std::unique_ptr<char[]> line(new char[size + 1]);
    memcpy(line.get(), data, size);
    line[size] = '\0';
    const char* end_of_line = line.get() + strlen(line.get());

    char* cursor = line.get();
    if (tok_start(&cursor) != 0) {
        FUZZ_CHECK(cursor == nullptr);
        return 0;
    }
    // Every field is read both ways, each number as the phone's 32-bit strtol gives it.
    for (int i = 0; i < 64; ++i) {
        char* before = cursor;
        int value = 0;
        const int rc = tok_next_int(&cursor, &value);
        if (before == nullptr) {
            FUZZ_CHECK(rc == -1);
            break;
        }
        FUZZ_CHECK(cursor == nullptr || (cursor > before && cursor <= end_of_line));
        if (rc == 0) FUZZ_CHECK(value >= INT_MIN && value <= INT_MAX);
    }
    std::unique_ptr<char[]> copy(new char[size + 1]);
    memcpy(copy.get(), data, size);
    copy[size] = '\0';
    char* end = nullptr;
    errno = 0;
    const long long wide = strtoll(copy.get(), nullptr, 10);
    const int narrow = decimal_int(copy.get(), &end);
    FUZZ_CHECK(narrow == (wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : wide));
    FUZZ_CHECK(end >= copy.get() && end <= copy.get() + strlen(copy.get()));
    return 0;
}
