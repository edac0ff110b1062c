// UTF-8 decoding at every position of any bytes, and the glyph lookup over them.
#include <string.h>

#include <string>

#include "fuzz.h"
#include "graphics/font.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    font_load();
    FUZZ_CHECK(default_font != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; ++at) {
        const size_t left = size - at;
        uint32_t cp = 0;
        const int n = utf8_decode(&cp, text + at, left);
        FUZZ_CHECK(n >= -6 && n <= 6);
        FUZZ_CHECK(static_cast<size_t>(n < 0 ? -n : n) <= left);
        if (n > 0) {
            // Only the shortest form decodes, so encoding gives the same bytes back.
            char again[6];
            FUZZ_CHECK(utf8_encode(cp, again) == n);
            FUZZ_CHECK(memcmp(again, text + at, static_cast<size_t>(n)) == 0);
        } else if (n == 0) {
            // Cut short: the text ends before the longest form (six bytes and the
            // byte after them, which tells a seventh-row lead) could be read.
            FUZZ_CHECK(left <= 6);
        }
    }
    const std::string copy(text, size);
    const int index = font_glyph_index(copy.c_str(), default_font);
    FUZZ_CHECK(index >= 0 && static_cast<uint32_t>(index) < default_font->glyph_count);
    return 0;
}
