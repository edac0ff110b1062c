// A surface in ordinary memory for tests and benchmarks: descriptors over caller-owned
// pixels, and the rasteriser set up over them as surface_open sets it up, without any
// device.
#pragma once

#include <string.h>

#include "graphics/raster.h"
#include "graphics/surface.h"

inline SurfaceDesc memory_desc(int w, int h, void* data, uint8_t format) {
    SurfaceDesc d;
    memset(&d, 0, sizeof d);
    d.size = SURFACE_DESC_SIZE;
    d.width = static_cast<uint32_t>(w);
    d.height = static_cast<uint32_t>(h);
    d.stride = w;
    d.data = static_cast<uint8_t*>(data);
    d.format = format;
    return d;
}

// Draws into `back` and flips into the two pages (either may be null: the flip then
// copies nothing there). fb_fd stays -1, so pans do nothing.
inline void attach_memory_surface(int w, int h, uint8_t format, void* back, void* page0, void* page1) {
    back_buffer = memory_desc(w, h, back, format);
    fb_pages[0] = memory_desc(w, h, page0, format);
    fb_pages[1] = memory_desc(w, h, page1, format);
    fb_fd = -1;
    active_page = 0;
    if (!raster_ctx) raster_ctx = raster_create();
    raster_color_buffer(raster_ctx, &back_buffer);
    raster_active_texture(raster_ctx, 0);
    raster_enable(raster_ctx, RASTER_BLEND);
    raster_blend_func(raster_ctx, RASTER_SRC_ALPHA, RASTER_ONE_MINUS_SRC_ALPHA);
}

// Leaves no descriptor pointing at memory the test is about to free.
inline void detach_memory_surface() {
    back_buffer.data = nullptr;
    fb_pages[0].data = fb_pages[1].data = nullptr;
    raster_color_buffer(raster_ctx, &back_buffer);
}
