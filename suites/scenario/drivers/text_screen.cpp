// Draws one screen from its arguments and shows it, for scenarios that read text back.
// Each argument is one drawing, written as the screen reader reports text:
//   "ROW COL #RRGGBB TEXT"       text on the grid, at column COL of row ROW
//   "@X,Y #RRGGBB TEXT"          text with its left edge at X and its glyph tops at Y
//   "fill X1 Y1 X2 Y2 #RRGGBB"   a filled rectangle
// The screen starts as the program's plain background.
#include <stdio.h>
#include <string.h>

#include "common/types.h"
#include "graphics/font.h"
#include "graphics/surface.h"

namespace {

void pen(unsigned rgb) {
    surface_set_color(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF, 255);
}

bool draw(const char* item) {
    int a, b, c, d, used = 0;
    unsigned rgb;
    if (sscanf(item, "fill %d %d %d %d #%x%n", &a, &b, &c, &d, &rgb, &used) == 5 && !item[used]) {
        pen(rgb);
        surface_fill(a, b, c, d);
        return true;
    }
    // One blank ends the colour; the text is everything after it, leading blanks included.
    if (sscanf(item, "@%d,%d #%x%n", &a, &b, &rgb, &used) == 3 && item[used] == ' ') {
        pen(rgb);
        surface_draw_text(a, b + default_font->baseline_offset, item + used + 1);
        return true;
    }
    used = 0;
    if (sscanf(item, "%d %d #%x%n", &a, &b, &rgb, &used) == 3 && item[used] == ' ') {
        pen(rgb);
        surface_draw_text(b * CELL_WIDTH, row_baseline(a), item + used + 1);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The surface starts unpacking the font; the driver reads its sizes itself, so it
    // waits for it as the program's own drawing does.
    const int opened = surface_open();
    font_wait();
    if (opened != 0 || !default_font) {
        fprintf(stderr, "text_screen: no display\n");
        return 1;
    }
    pen(0x21101C);
    surface_fill(0, 0, surface_width(), surface_height());
    for (int i = 1; i < argc; ++i)
        if (!draw(argv[i])) {
            fprintf(stderr, "text_screen: cannot read \"%s\"\n", argv[i]);
            return 2;
        }
    surface_flip();
    return 0;
}
