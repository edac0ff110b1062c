// font_bits IN OUT: unpacks the packed font IN (fontgen's output) as the program would
// and writes its glyphs' bits, back to back as font_unpack lays them out, to OUT: the
// file the program compiles in beside the packed font and reads its glyphs from in
// place. regen-font runs it after fontgen.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "graphics/font.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: font_bits PACKED_FONT OUT\n");
        return 64;
    }
    FILE* in = fopen(argv[1], "rb");
    std::vector<uint8_t> data;
    if (in) {
        uint8_t buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) data.insert(data.end(), buf, buf + n);
        fclose(in);
    }
    if (!in || data.empty()) {
        fprintf(stderr, "font_bits: cannot read %s: %s\n", argv[1], in ? "empty" : strerror(errno));
        return 66;
    }
    const char* error = nullptr;
    BitmapFont* font = font_unpack(data.data(), data.size(), &error);
    if (!font) {
        fprintf(stderr, "font_bits: %s: %s\n", argv[1], error);
        return 65;
    }
    size_t bytes = 0;
    for (uint32_t i = 0; i < font->glyph_count; ++i)
        bytes += (static_cast<size_t>(font->widths[i]) * font->heights[i] + 7) / 8;
    // Written beside its place and renamed over it, so a failed write leaves the old one.
    const std::string temp = std::string(argv[2]) + ".new";
    FILE* out = fopen(temp.c_str(), "wb");
    bool ok = out && fwrite(font->glyphs[0], 1, bytes, out) == bytes;
    if (out) ok = fclose(out) == 0 && ok;
    ok = ok && rename(temp.c_str(), argv[2]) == 0;
    font_free(font);
    if (!ok) {
        fprintf(stderr, "font_bits: cannot write %s: %s\n", argv[2], strerror(errno));
        remove(temp.c_str());
        return 73;
    }
    return 0;
}
