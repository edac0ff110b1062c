// The framebuffer surface: console in graphics mode, two mapped pages, a back buffer
// that all drawing goes to, and the rasteriser context that draws into it.
#pragma once

#include <linux/fb.h>

#include "graphics/raster.h"

// Process-wide surface state (no lock: every drawing thread shares it).
extern int tty_fd;
extern int fb_fd;
extern struct fb_var_screeninfo fb_var;
extern SurfaceDesc fb_pages[2];
extern SurfaceDesc back_buffer;
extern int active_page;
extern RasterContext* raster_ctx;

int surface_open();
void surface_close();
void surface_flip();
void surface_pan(int page);
void surface_set_color(int r, int g, int b, int a);
void surface_fill(int x1, int y1, int x2, int y2);
void surface_blit(const SurfaceDesc* image, int sx, int sy, int w, int h, int dx, int dy);
int image_width(const SurfaceDesc* image);
int image_height(const SurfaceDesc* image);
int surface_width();
int surface_height();

// Widens an 8-bit colour component to 16.16: (v | v << 8) + 1, so 255 is exactly 1.0.
constexpr Fixed16 widen_component(int v) { return (v | (v << 8)) + 1; }
