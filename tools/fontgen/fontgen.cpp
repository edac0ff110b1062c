// fontgen: renders the program's built-in bitmap font from two outline faces and
// writes it in the packed form the program compiles in: five header values, the code
// point table and the run-length pixel stream ended by a zero byte.
//
//   fontgen --ascii FACE[:INDEX] --cjk FACE[:INDEX] --out FILE
//           [--preview PNG --text UTF8 [--scale N]]
//
// The printable ASCII characters come from the first face in 18 x 35 cells, the
// GB2312 repertoire from the second in 29 x 35 cells, both rendered in monochrome with
// the hinter on and set on one baseline. Given the same faces and FreeType, the output
// is the same bytes every time.
#include <errno.h>
#include <iconv.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kNarrowW = 18;
constexpr int kWideW = 29;
constexpr int kCellH = 35;
constexpr int kAsciiCount = 95;
constexpr int kGbCount = 7445;
constexpr int kGbSymbols = 682;
// Pixel row of the cell (from its top) that sits just below the baseline. The cell top
// is 33 pixels above the program's reference line, so this puts the baseline one row
// under the reference line minus (33 - kBaseRow) rows.
constexpr int kBaseRow = 27;
// Pixel sizes: DejaVu Sans Mono advances 18 pixels at 30; the CJK em is 28 pixels,
// leaving a pixel of air in the 29-pixel cell.
constexpr int kAsciiPixels = 30;
constexpr int kCjkPixels = 28;

struct Glyph {
    uint32_t code_point;
    int width;
    std::vector<uint8_t> bits;  // width * kCellH, 1 ink, 0 background
};

bool split_face(const char* arg, std::string* path, long* index) {
    std::string s = arg;
    *index = 0;
    size_t colon = s.rfind(':');
    if (colon != std::string::npos && colon + 1 < s.size() &&
        s.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        *index = strtol(s.c_str() + colon + 1, nullptr, 10);
        s.resize(colon);
    }
    *path = s;
    return !s.empty();
}

// The GB2312 characters in code order, row 0xA1..0xF7 and column 0xA1..0xFE, with the
// unassigned positions left out.
bool gb2312_code_points(std::vector<uint32_t>* out, int* symbols) {
    iconv_t cd = iconv_open("UTF-32LE", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        perror("fontgen: iconv_open GB2312");
        return false;
    }
    *symbols = 0;
    for (int row = 0xA1; row <= 0xF7; ++row) {
        for (int col = 0xA1; col <= 0xFE; ++col) {
            char in[2] = {static_cast<char>(row), static_cast<char>(col)};
            unsigned char buf[8];
            char* ip = in;
            size_t il = 2;
            char* op = reinterpret_cast<char*>(buf);
            size_t ol = sizeof buf;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 ||
                sizeof buf - ol != 4)
                continue;
            uint32_t cp = buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<uint32_t>(buf[3]) << 24;
            out->push_back(cp);
            if (row < 0xB0) ++*symbols;
        }
    }
    iconv_close(cd);
    return true;
}

// Renders one character into a cell: centred across the cell's width on the pen's
// advance, its baseline at kBaseRow. Ink outside the cell is cut off and counted.
bool render(FT_Face face, uint32_t cp, int width, Glyph* g, long* clipped) {
    g->code_point = cp;
    g->width = width;
    g->bits.assign(static_cast<size_t>(width) * kCellH, 0);
    if (cp == 0x20 || cp == 0x3000) return true;
    FT_UInt index = FT_Get_Char_Index(face, cp);
    if (index == 0) return false;
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME))
        return false;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_MONO) return false;
    const int advance = static_cast<int>(slot->advance.x >> 6);
    const int pen = (width - advance) / 2;
    const int left = pen + slot->bitmap_left;
    const int top = kBaseRow - slot->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r) {
        const unsigned char* src = bm.buffer + static_cast<long>(r) * bm.pitch;
        for (unsigned c = 0; c < bm.width; ++c) {
            if (!(src[c >> 3] & (0x80 >> (c & 7)))) continue;
            const int x = left + static_cast<int>(c), y = top + static_cast<int>(r);
            if (x < 0 || x >= width || y < 0 || y >= kCellH) {
                ++*clipped;
                continue;
            }
            g->bits[static_cast<size_t>(y) * width + x] = 1;
        }
    }
    return true;
}

bool open_face(FT_Library lib, const char* arg, int pixels, FT_Face* face) {
    std::string path;
    long index;
    if (!split_face(arg, &path, &index)) return false;
    if (FT_New_Face(lib, path.c_str(), index, face)) {
        fprintf(stderr, "fontgen: cannot open face %s (index %ld)\n", path.c_str(), index);
        return false;
    }
    if (FT_Set_Pixel_Sizes(*face, 0, pixels)) {
        fprintf(stderr, "fontgen: %s has no %d-pixel size\n", path.c_str(), pixels);
        return false;
    }
    fprintf(stderr, "fontgen: %s: %s %s\n", path.c_str(), (*face)->family_name,
            (*face)->style_name);
    return true;
}

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

std::vector<uint8_t> pack(const std::vector<Glyph>& glyphs) {
    std::vector<uint8_t> out;
    put_u32(&out, static_cast<uint32_t>(glyphs.size()));
    put_u32(&out, kNarrowW);
    put_u32(&out, kCellH);
    put_u32(&out, kWideW);
    put_u32(&out, kCellH);
    for (const Glyph& g : glyphs) put_u32(&out, g.code_point);
    // One run never exceeds 127 pixels; runs carry on across glyph boundaries.
    int value = -1, length = 0;
    auto flush = [&] {
        if (length) out.push_back(static_cast<uint8_t>((value ? 0x80 : 0) | length));
    };
    for (const Glyph& g : glyphs) {
        for (uint8_t b : g.bits) {
            if (b == value && length < 127) {
                ++length;
                continue;
            }
            flush();
            value = b;
            length = 1;
        }
    }
    flush();
    out.push_back(0);
    return out;
}

// Sets text with the glyphs just made, black on white, for a person to look at.
bool write_preview(const char* path, const std::vector<Glyph>& glyphs, const char* text,
                   int scale) {
    std::vector<std::vector<uint32_t>> lines(1);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p;) {
        uint32_t cp = *p;
        int n = 1;
        if (cp >= 0xF0) cp &= 0x07, n = 4;
        else if (cp >= 0xE0) cp &= 0x0F, n = 3;
        else if (cp >= 0xC0) cp &= 0x1F, n = 2;
        for (int k = 1; k < n && p[k]; ++k) cp = cp << 6 | (p[k] & 0x3F);
        for (int k = 0; k < n && *p; ++k) ++p;
        if (cp == '\n')
            lines.emplace_back();
        else
            lines.back().push_back(cp);
    }
    int width = 1;
    for (const auto& line : lines) {
        int w = 0;
        for (uint32_t cp : line) w += cp < 0x80 ? kNarrowW : kWideW;
        if (w > width) width = w;
    }
    const int height = static_cast<int>(lines.size()) * kCellH;
    std::vector<uint8_t> img(static_cast<size_t>(width) * height, 255);
    for (size_t li = 0; li < lines.size(); ++li) {
        int x = 0;
        for (uint32_t cp : lines[li]) {
            const Glyph* g = nullptr;
            for (const Glyph& cand : glyphs)
                if (cand.code_point == cp) {
                    g = &cand;
                    break;
                }
            const int w = g ? g->width : kNarrowW;
            if (g)
                for (int y = 0; y < kCellH; ++y)
                    for (int c = 0; c < w; ++c)
                        if (g->bits[static_cast<size_t>(y) * w + c])
                            img[(li * kCellH + y) * width + x + c] = 0;
            x += w;
        }
    }
    // The simplified writer needs no setjmp error handling.
    std::vector<uint8_t> scaled(static_cast<size_t>(width) * scale * height * scale);
    for (int y = 0; y < height * scale; ++y)
        for (int x = 0; x < width * scale; ++x)
            scaled[static_cast<size_t>(y) * width * scale + x] =
                img[static_cast<size_t>(y / scale) * width + x / scale];
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width * scale);
    png.height = static_cast<png_uint_32>(height * scale);
    png.format = PNG_FORMAT_GRAY;
    if (!png_image_write_to_file(&png, path, 0, scaled.data(), 0, nullptr)) {
        fprintf(stderr, "fontgen: cannot write %s: %s\n", path, png.message);
        png_image_free(&png);
        return false;
    }
    return true;
}

// The output is the committed font, which the program is built from: it is written
// beside its place and renamed over it, so a failed write leaves the old file whole.
bool write_whole(const char* path, const std::vector<uint8_t>& bytes) {
    const std::string tmp = std::string(path) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && fclose(f) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path) == 0) return true;
    fprintf(stderr, "fontgen: cannot write %s: %s\n", path, strerror(errno));
    remove(tmp.c_str());
    return false;
}

void usage() {
    fprintf(stderr,
            "usage: fontgen --ascii FACE[:INDEX] --cjk FACE[:INDEX] --out FILE\n"
            "               [--preview PNG --text UTF8 [--scale N]]\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char *ascii = nullptr, *cjk = nullptr, *out_path = nullptr;
    const char *preview = nullptr, *text = nullptr;
    int scale = 1;
    for (int i = 1; i < argc; ++i) {
        auto value = [&](const char** dst) {
            if (i + 1 >= argc) return false;
            *dst = argv[++i];
            return true;
        };
        const char* s = nullptr;
        bool ok;
        if (!strcmp(argv[i], "--ascii")) ok = value(&ascii);
        else if (!strcmp(argv[i], "--cjk")) ok = value(&cjk);
        else if (!strcmp(argv[i], "--out")) ok = value(&out_path);
        else if (!strcmp(argv[i], "--preview")) ok = value(&preview);
        else if (!strcmp(argv[i], "--text")) ok = value(&text);
        else if (!strcmp(argv[i], "--scale")) ok = value(&s) && (scale = atoi(s)) >= 1 && scale <= 8;
        else ok = false;
        if (!ok) {
            usage();
            return 2;
        }
    }
    if (!ascii || !cjk || (!out_path && !preview) || (preview && !text)) {
        usage();
        return 2;
    }

    std::vector<uint32_t> gb;
    int symbols = 0;
    if (!gb2312_code_points(&gb, &symbols)) return 1;
    if (static_cast<int>(gb.size()) != kGbCount || symbols != kGbSymbols) {
        fprintf(stderr, "fontgen: iconv gave %zu GB2312 characters (%d symbols), expected %d (%d)\n",
                gb.size(), symbols, kGbCount, kGbSymbols);
        return 1;
    }

    FT_Library lib;
    if (FT_Init_FreeType(&lib)) {
        fprintf(stderr, "fontgen: FreeType failed to start\n");
        return 1;
    }
    FT_Face ascii_face, cjk_face;
    if (!open_face(lib, ascii, kAsciiPixels, &ascii_face) ||
        !open_face(lib, cjk, kCjkPixels, &cjk_face))
        return 1;

    std::vector<Glyph> glyphs(kAsciiCount + kGbCount);
    std::set<uint32_t> seen;
    long clipped = 0;
    int missing = 0;
    for (int i = 0; i < kAsciiCount + kGbCount; ++i) {
        const bool narrow = i < kAsciiCount;
        const uint32_t cp = narrow ? 0x20 + i : gb[i - kAsciiCount];
        if (!seen.insert(cp).second) {
            fprintf(stderr, "fontgen: U+%04X appears twice\n", cp);
            return 1;
        }
        if (!render(narrow ? ascii_face : cjk_face, cp, narrow ? kNarrowW : kWideW, &glyphs[i],
                    &clipped)) {
            fprintf(stderr, "fontgen: no glyph for U+%04X\n", cp);
            ++missing;
        }
    }
    if (missing) return 1;
    fprintf(stderr, "fontgen: %zu glyphs, %ld ink pixels cut at the cell edges\n", glyphs.size(),
            clipped);

    if (out_path) {
        const std::vector<uint8_t> packed = pack(glyphs);
        if (!write_whole(out_path, packed)) return 1;
        fprintf(stderr, "fontgen: wrote %s, %zu bytes\n", out_path, packed.size());
    }
    if (preview && !write_preview(preview, glyphs, text, scale)) return 1;
    FT_Done_Face(ascii_face);
    FT_Done_Face(cjk_face);
    FT_Done_FreeType(lib);
    return 0;
}
