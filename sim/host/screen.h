// The page on display as RGB pixels, and what the screen reader finds on it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace phonesim {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB, row by row
    uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

struct TextRun {
    int row = 0;  // text grid row and column (when on_grid)
    int col = 0;
    bool on_grid = true;
    int x = 0;  // pixel position of the run's left edge and glyph top
    int y = 0;
    uint32_t color = 0;  // 0xRRGGBB of the ink
    std::string text;    // UTF-8
};

// Reads every run of text on the image: the text rows of the grid, the title bar and
// the button bar, matched cell by cell against the program's own glyphs.
std::vector<TextRun> read_screen_text(const Image& image);

// "ROW COL #RRGGBB TEXT" (or "@X,Y #RRGGBB TEXT" off the grid).
std::string format_text_run(const TextRun& run);

}  // namespace phonesim
