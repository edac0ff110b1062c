// Text drawn anywhere on a small screen of either pixel format: the glyph blits, the
// wrapping into rows and the title bar must stay inside the back buffer.
#include <string.h>

#include <string>
#include <vector>

#include "../suites/unit/memory_surface.h"
#include "fuzz.h"
#include "graphics/font.h"
#include "ui/screen.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    font_load();
    FUZZ_CHECK(default_font != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    const int w = in.take(1, 160), h = in.take(1, 120);
    const bool wide = in.take(0, 1) == 1;
    const int x = in.take(-400, 400), y = in.take(-100, 200);
    const int row = in.take(-3, 6), col = in.take(-3, 12);
    const std::string text = in.rest();

    // Exact-size buffers, so a write past the screen reaches the address sanitizer.
    const size_t bytes = static_cast<size_t>(w) * h * (wide ? 4 : 2);
    std::vector<uint8_t> back(bytes), page0(bytes), page1(bytes);
    attach_memory_surface(w, h, wide ? PIXEL_RGBA_8888 : PIXEL_RGB_565, back.data(), page0.data(),
                          page1.data());
    ui_set_pen(UI_WHITE);
    const int end = surface_draw_text(x, y, text.c_str());
    FUZZ_CHECK(end >= x);
    const int next = ui_put_text(row, col, text.c_str());
    FUZZ_CHECK(next >= row);
    ui_draw_title(text.c_str());
    surface_flip();
    detach_memory_surface();
    return 0;
}
