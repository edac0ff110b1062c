// The screen reader: finds the program's text on a picture of the screen by matching
// cells of one ink colour against the program's own glyphs.
//
// Text only ever sits on a few horizontal bands: the grid rows (glyph tops at
// r * 35 + 1), the title bar (tops at 19) and the button bar (tops at height - 50).
// Each band is read left to right. A column of the band is either plain (one colour:
// background) or carries ink, the pixels that differ from the background around it.
// The first ink column met after blank space is looked up by its pixel pattern among
// the glyphs' first ink columns, and each candidate is checked against the whole cell
// it implies. After a match the scan goes on right behind the cell, so text after a
// 29-pixel glyph is read even though it is no longer on an 18-pixel boundary.
#include <stdio.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "graphics/font.h"
#include "host/screen.h"

namespace phonesim {
namespace {

constexpr int kTitleTop = 52 - 33;
constexpr int kButtonTopFromBottom = 17 + 33;
constexpr uint32_t kMixed = 0xFFFFFFFF;  // more than one ink colour (never an RGB value)

struct GlyphModel {
    uint32_t code_point;
    int width;
    int first;  // first and last ink column
    int last;
    int ink;         // ink pixels
    size_t columns;  // offset of its column masks in Glyphs::masks
};

struct Glyphs {
    int height = 0;
    int narrow_width = CELL_WIDTH;
    std::vector<GlyphModel> models;
    std::vector<uint64_t> masks;  // per glyph column: bit y set where row y is ink
    // First ink column pattern -> glyphs (index into models) whose first ink column it is.
    std::unordered_map<uint64_t, std::vector<uint32_t>> by_first_column;
};

// The glyphs as column masks, built once from the program's font. Glyphs whose bitmap
// equals an earlier one are left out, so a shape reads as the first glyph that has it,
// as the program's own lookup finds the first matching code point.
const Glyphs& glyphs() {
    static const Glyphs g = [] {
        Glyphs out;
        font_load();
        const BitmapFont* font = default_font;
        if (!font) return out;
        out.height = font->heights[0];
        if (out.height > 64) return Glyphs();
        out.narrow_width = font->widths[0];
        std::unordered_map<uint64_t, std::vector<uint32_t>> by_hash;
        for (uint32_t i = 0; i < font->glyph_count; ++i) {
            const int w = font->widths[i], h = font->heights[i];
            if (h != out.height) continue;
            std::vector<uint64_t> cols(w, 0);
            int ink = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (font_ink(font, static_cast<int>(i), x, y)) {
                        cols[x] |= uint64_t{1} << y;
                        ++ink;
                    }
            if (!ink) continue;
            uint64_t hash = static_cast<uint64_t>(w);
            for (uint64_t c : cols) hash = (hash ^ c) * 0x100000001B3ull;
            bool duplicate = false;
            for (uint32_t m : by_hash[hash]) {
                const GlyphModel& o = out.models[m];
                if (o.width == w &&
                    std::equal(cols.begin(), cols.end(), out.masks.begin() + o.columns)) {
                    duplicate = true;
                    break;
                }
            }
            if (duplicate) continue;
            GlyphModel model{font->code_points[i], w, 0, w - 1, ink, out.masks.size()};
            while (!cols[model.first]) ++model.first;
            while (!cols[model.last]) --model.last;
            const uint32_t id = static_cast<uint32_t>(out.models.size());
            by_hash[hash].push_back(id);
            out.by_first_column[cols[model.first]].push_back(id);
            out.models.push_back(model);
            out.masks.insert(out.masks.end(), cols.begin(), cols.end());
        }
        return out;
    }();
    return g;
}

struct Cell {
    int x;
    int width;
};

struct FoundRun {
    TextRun run;
    int end = 0;  // x after the last glyph
    int ink = 0;  // ink pixels its glyphs explain
    std::vector<Cell> cells;
};

// Reads one band of the image whose glyph tops are at `top`.
void read_band(const Image& image, const Glyphs& g, int top, bool on_grid, int row,
               std::vector<FoundRun>* out) {
    const int w = image.width, h = g.height;
    if (top < 0 || top + h > image.height || w <= 0) return;
    const uint32_t* base = image.rgb.data() + static_cast<size_t>(top) * w;

    // The background is what blank columns show: one colour top to bottom, or, where
    // the band crosses the edge of a bar or of the highlight band, the colour of each
    // pixel row's longest stretch. Passes go row by row for the cache's sake.
    std::vector<uint32_t> row_bg(h);
    for (int y = 0; y < h; ++y) {
        const uint32_t* line = base + static_cast<size_t>(y) * w;
        int best = 0;
        for (int x = 0; x < w;) {
            int e = x + 1;
            while (e < w && line[e] == line[x]) ++e;
            if (e - x > best) {
                best = e - x;
                row_bg[y] = line[x];
            }
            x = e;
        }
    }
    std::vector<uint8_t> uniform(w, 1), like_rows(w, 1);
    for (int y = 0; y < h; ++y) {
        const uint32_t* line = base + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            uniform[x] &= line[x] == base[x];
            like_rows[x] &= line[x] == row_bg[y];
        }
    }
    // Dense text can make a pixel row's longest stretch ink, so the row backgrounds are
    // trusted only in a band that has no one-colour column at all, as happens along
    // the edge of a bar or of the highlight band.
    if (std::find(uniform.begin(), uniform.end(), 1) != uniform.end())
        std::fill(like_rows.begin(), like_rows.end(), 0);
    // Each column's background comes from the nearest blank column on its left (on its
    // right before the first one). A band without any blank column is a picture.
    constexpr uint64_t kRowPattern = uint64_t{1} << 32;
    std::vector<uint64_t> bg(w);
    int first_blank = -1;
    for (int x = 0; x < w && first_blank < 0; ++x)
        if (uniform[x] || like_rows[x]) first_blank = x;
    if (first_blank < 0) return;
    uint64_t current = like_rows[first_blank] ? kRowPattern : base[first_blank];
    for (int x = 0; x < w; ++x) {
        if (like_rows[x])
            current = kRowPattern;
        else if (uniform[x])
            current = base[x];
        bg[x] = current;
    }
    std::vector<uint64_t> mask(w, 0);
    std::vector<uint32_t> ink(w, 0);
    for (int y = 0; y < h; ++y) {
        const uint32_t* line = base + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            const uint32_t p = line[x];
            if (p == (bg[x] == kRowPattern ? row_bg[y] : static_cast<uint32_t>(bg[x]))) continue;
            mask[x] |= uint64_t{1} << y;
            ink[x] = ink[x] == 0 || ink[x] == (p | 0x80000000u) ? (p | 0x80000000u) : kMixed;
        }
    }
    // Where the background changes, a new region begins; no glyph straddles one.
    std::vector<uint32_t> region(w);
    for (int x = 0, id = 0; x < w; ++x) {
        if (x > 0 && bg[x] != bg[x - 1]) ++id;
        region[x] = static_cast<uint32_t>(id);
    }

    FoundRun run;
    bool open = false;
    bool dirty = false;  // unexplained ink since the last glyph
    int lower = 0;
    auto close = [&] {
        if (open) out->push_back(std::move(run));
        run = FoundRun();
        open = false;
    };
    for (int x = 0; x < w;) {
        if (!mask[x]) {
            ++x;
            continue;
        }
        const uint32_t colour = ink[x];
        const GlyphModel* best = nullptr;
        int best_x = 0;
        auto it = colour == kMixed ? g.by_first_column.end() : g.by_first_column.find(mask[x]);
        if (it != g.by_first_column.end()) {
            for (uint32_t id : it->second) {
                const GlyphModel& m = g.models[id];
                const int cx = x - m.first;
                if (cx < lower || cx + m.width > w) continue;
                const uint64_t* cols = g.masks.data() + m.columns;
                bool ok = true;
                for (int c = 0; c < m.width && ok; ++c) {
                    const int sx = cx + c;
                    ok = mask[sx] == cols[c] && region[sx] == region[x] &&
                         (!cols[c] || ink[sx] == colour);
                }
                if (!ok) continue;
                // Of two readings of the same ink, the one that explains more of it wins;
                // between equals, the earlier glyph.
                if (!best || cx + m.last > best_x + best->last) {
                    best = &m;
                    best_x = cx;
                }
            }
        }
        if (!best) {
            dirty = true;
            ++x;
            continue;
        }
        const uint32_t rgb = colour & 0xFFFFFF;
        const int gap = best_x - run.end;
        if (!open || dirty || rgb != run.run.color || gap < 0 || gap % g.narrow_width != 0 ||
            region[best_x] != region[std::max(run.end - 1, 0)]) {
            close();
            open = true;
            run.run.on_grid = on_grid;
            run.run.row = row;
            run.run.col = (best_x + g.narrow_width / 2) / g.narrow_width;
            run.run.x = best_x;
            run.run.y = top;
            run.run.color = rgb;
        } else {
            run.run.text.append(static_cast<size_t>(gap / g.narrow_width), ' ');
        }
        char bytes[6];
        run.run.text.append(bytes, static_cast<size_t>(utf8_encode(best->code_point, bytes)));
        run.cells.push_back({best_x, best->width});
        run.ink += best->ink;
        run.end = best_x + best->width;
        dirty = false;
        lower = run.end;
        x = run.end;
    }
    close();
}

bool overlaps(const FoundRun& a, const FoundRun& b, int height) {
    if (a.run.y + height <= b.run.y || b.run.y + height <= a.run.y) return false;
    for (const Cell& ca : a.cells)
        for (const Cell& cb : b.cells)
            if (ca.x < cb.x + cb.width && cb.x < ca.x + ca.width) return true;
    return false;
}

}  // namespace

std::vector<TextRun> read_screen_text(const Image& image) {
    const Glyphs& g = glyphs();
    if (g.models.empty() || image.width <= 0 || image.height <= 0 ||
        image.rgb.size() < static_cast<size_t>(image.width) * image.height)
        return {};
    std::vector<FoundRun> found;
    for (int r = 0; r * ROW_HEIGHT + 1 + g.height <= image.height; ++r)
        read_band(image, g, r * ROW_HEIGHT + 1, true, r, &found);
    read_band(image, g, kTitleTop, false, 0, &found);
    read_band(image, g, image.height - kButtonTopFromBottom, false, 0, &found);

    // The bars lie across grid rows, so the same ink can be read from two bands, once
    // whole and once as a fragment that happens to look like a small glyph. The reading
    // that explains more ink keeps it.
    std::vector<size_t> order(found.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return found[a].ink > found[b].ink; });
    std::vector<size_t> kept;
    for (size_t i : order) {
        bool clash = false;
        for (size_t k : kept)
            if (overlaps(found[i], found[k], g.height)) {
                clash = true;
                break;
            }
        if (!clash) kept.push_back(i);
    }
    std::vector<TextRun> runs;
    for (size_t i : kept) runs.push_back(std::move(found[i].run));
    std::sort(runs.begin(), runs.end(), [](const TextRun& a, const TextRun& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return runs;
}

std::string format_text_run(const TextRun& run) {
    char head[48];
    if (run.on_grid)
        snprintf(head, sizeof head, "%d %d #%06X ", run.row, run.col, run.color & 0xFFFFFFu);
    else
        snprintf(head, sizeof head, "@%d,%d #%06X ", run.x, run.y, run.color & 0xFFFFFFu);
    return head + run.text;
}

}  // namespace phonesim
