// The display's overlay plane put over a page of the program's: the plane's rows
// replace the page's in the page's own pixel format, and the rows below it, the
// program's button bar, stay as the program drew them.
#include <gtest/gtest.h>

#include <vector>

#include "devices/devices.h"

namespace {

using phonesim::compose_plane;

// A plane pixel: red, green, blue and one byte the display does not read.
std::vector<unsigned char> plane_of(const std::vector<uint32_t>& rgb) {
    std::vector<unsigned char> out;
    for (uint32_t p : rgb)
        out.insert(out.end(),
                   {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                    static_cast<unsigned char>(p), 0x5A});
    return out;
}

TEST(ComposePlane, CoversTheTopRowsInThePagesFormat) {
    const std::vector<unsigned char> plane = plane_of({0xFFFFFF, 0xBF0000, 0x00BF00, 0x0000FF});
    const struct {
        const char* what;
        int bits_per_pixel;
        std::vector<unsigned char> page;  // 2 x 3 pixels
        std::vector<unsigned char> shown;
    } cases[] = {
        {"32 bits: red, green, blue and an opaque fourth byte",
         32,
         std::vector<unsigned char>(24, 0x11),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xBF, 0x00, 0x00, 0xFF, 0x00, 0xBF, 0x00, 0xFF,
          0x00, 0x00, 0xFF, 0xFF, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {"16 bits: RGB565, low byte first",
         16,
         std::vector<unsigned char>(12, 0x22),
         {0xFF, 0xFF, 0x00, 0xB8, 0xE0, 0x05, 0x1F, 0x00, 0x22, 0x22, 0x22, 0x22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> page = c.page;
        compose_plane(&page, 2, c.bits_per_pixel, plane, 2);
        EXPECT_EQ(page, c.shown);
    }
}

TEST(ComposePlane, AShortPlaneOrPageCoversWhatItHolds) {
    // The plane's file cut short by the phone: only its whole pixels are shown.
    std::vector<unsigned char> page(16, 0x11);
    std::vector<unsigned char> plane = plane_of({0xABCDEF});
    plane.push_back(0x99);
    compose_plane(&page, 2, 32, plane, 2);
    EXPECT_EQ(page, (std::vector<unsigned char>{0xAB, 0xCD, 0xEF, 0xFF, 0x11, 0x11, 0x11, 0x11,
                                                0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));
    // A page shorter than the plane: nothing is written past it.
    std::vector<unsigned char> small(4, 0x11);
    compose_plane(&small, 2, 32, plane_of({1, 2, 3, 4}), 2);
    EXPECT_EQ(small, (std::vector<unsigned char>{0x00, 0x00, 0x01, 0xFF}));
    // No rows: nothing changes.
    std::vector<unsigned char> untouched(8, 0x33);
    compose_plane(&untouched, 2, 32, plane_of({1, 2}), 0);
    EXPECT_EQ(untouched, std::vector<unsigned char>(8, 0x33));
}

}  // namespace
