// The supplicant's scan results file as any text: parsed into the Wi-Fi table and
// drawn as the Wi-Fi test draws it. Every field lies in the text or in its row's copy
// of the header.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz.h"
#include "graphics/font.h"
#include "memory_surface.h"
#include "tests/wifi.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    font_load();
    FUZZ_CHECK(default_font != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As the results are read: the file's bytes and a zero, in a block of their own.
    char* text = static_cast<char*>(calloc(size + 1, 1));
    FUZZ_CHECK(text != nullptr);
    memcpy(text, data, size);
    const size_t len = strlen(text);

    static WifiTable table;
    memset(table.fields, 0, sizeof table.fields);
    eng_wifi_parse_text(&table, text);
    for (int i = 0; i < WIFI_ROWS; ++i) {
        for (int j = 0; j < WIFI_FIELDS; ++j) {
            const char* f = table.fields[i][j];
            if (!f) continue;
            const bool in_text = f >= text && f <= text + len;
            const bool in_header =
                f >= table.header[i] && f < table.header[i] + sizeof table.header[i];
            FUZZ_CHECK(in_text || in_header);
        }
    }

    std::vector<uint32_t> back(160 * 120), page0(back.size()), page1(back.size());
    attach_memory_surface(160, 120, PIXEL_RGBA_8888, back.data(), page0.data(), page1.data());
    eng_wifi_show(&table);
    detach_memory_surface();
    return 0;
}
