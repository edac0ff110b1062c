// pixman, the pixel library under X and cairo, as the peer our drawing is measured
// against: the same buffers seen as pixman images, and the byte-for-byte check that
// both sides drew the same picture before either is timed.
#pragma once

#include <pixman.h>
#include <string.h>

#include "graphics/raster.h"
#include "graphics/surface.h"

// Our RGBA_8888 is R, G, B, A in memory: on a little-endian machine the word is
// 0xAABBGGRR, pixman's a8b8g8r8.
inline pixman_format_code_t pixman_format_of(uint8_t format) {
    return format == PIXEL_RGB_565 ? PIXMAN_r5g6b5 : PIXMAN_a8b8g8r8;
}

inline int pixel_size(uint8_t format) {
    return format == PIXEL_RGB_565 ? 2 : 4;
}

// A pixman image over caller-owned pixels (rows must start on 4-byte boundaries).
inline pixman_image_t* pixman_over(const SurfaceDesc& d) {
    const int stride = static_cast<int>(d.stride) * pixel_size(d.format);
    return pixman_image_create_bits(pixman_format_of(d.format), static_cast<int>(d.width),
                                    static_cast<int>(d.height), reinterpret_cast<uint32_t*>(d.data),
                                    stride);
}

inline pixman_image_t* pixman_solid(int r, int g, int b, int a) {
    const pixman_color_t c = {static_cast<uint16_t>(r * 0x101), static_cast<uint16_t>(g * 0x101),
                              static_cast<uint16_t>(b * 0x101), static_cast<uint16_t>(a * 0x101)};
    return pixman_image_create_solid_fill(&c);
}

// The pixel value pixman_fill takes for an opaque colour in our format.
inline uint32_t pixman_filler(uint8_t format, int r, int g, int b) {
    if (format == PIXEL_RGB_565)
        return static_cast<uint32_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
    return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 |
           static_cast<uint32_t>(b) << 16 | 0xFF000000u;
}

// The references write the back buffer past the rasteriser, which must be told, or it
// would take the screen for the colour it last filled and refill only what it drew.
inline void behind_the_rasteriser() {
    raster_color_buffer(raster_ctx, &back_buffer);
}

inline bool same_bytes(const void* a, const void* b, size_t n) {
    return memcmp(a, b, n) == 0;
}
