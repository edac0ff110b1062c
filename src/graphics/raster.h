// A small software rasteriser with the effects of the phone's pixelflinger context:
// one colour buffer, one texture unit, source-alpha blending, 16.16 colours,
// textured rectangles with one-to-one texture coordinates, and clipped fills.
#pragma once

#include <stdint.h>

#include "common/abi_checks.h"

// Pixel format codes.
constexpr uint8_t PIXEL_RGBA_8888 = 1;  // R, G, B, A bytes in memory
constexpr uint8_t PIXEL_RGB_565 = 4;    // red bits 11-15, green 5-10, blue 0-4
constexpr uint8_t PIXEL_A_8 = 8;        // alpha only
// Alpha of one bit a pixel, 1 for 255 and 0 for 0, a texture's only (a glyph): pixel
// (x, y) is bit (y * stride + x) of the data, counted from the lowest bit of its first
// byte, so rows follow one another without padding.
constexpr uint8_t PIXEL_A_1 = 9;

// Descriptor of a pixel buffer: the colour buffer, a page of the framebuffer or a
// texture. Laid out as the phone's 32-byte record (32-bit ARM).
struct SurfaceDesc {
    uint32_t size;  // sizeof the record on the phone: 32
    uint32_t width;
    uint32_t height;
    int32_t stride;  // pixels per row
    uint8_t* data;
    uint8_t format;
    uint8_t reserved_bytes[3];
    uint32_t reserved[2];
};
PHONE_RECORD_SIZE(SurfaceDesc, 32);
constexpr uint32_t SURFACE_DESC_SIZE = 32;

// Constants of OpenGL ES 1.x that the context understands.
constexpr unsigned RASTER_BLEND = 0x0BE2;
constexpr unsigned RASTER_TEXTURE_2D = 0x0DE1;
constexpr unsigned RASTER_SCISSOR_TEST = 0x0C11;
constexpr unsigned RASTER_SRC_ALPHA = 0x0302;
constexpr unsigned RASTER_ONE_MINUS_SRC_ALPHA = 0x0303;
constexpr unsigned RASTER_TEXTURE_ENV = 0x2300;
constexpr unsigned RASTER_TEXTURE_ENV_MODE = 0x2200;
constexpr unsigned RASTER_REPLACE = 0x1E01;
constexpr unsigned RASTER_MODULATE = 0x2100;
constexpr unsigned RASTER_S = 0x2000;
constexpr unsigned RASTER_T = 0x2001;
constexpr unsigned RASTER_TEXTURE_GEN_MODE = 0x2500;
constexpr unsigned RASTER_ONE_TO_ONE = 0x80000002;

// 16.16 fixed point; 0x10000 is full intensity.
using Fixed16 = int32_t;
constexpr Fixed16 FIXED_ONE = 0x10000;

struct RasterContext;

RasterContext* raster_create();
// The context keeps track of what it drew into the colour buffer, to repaint only that
// much of a screen refilled in its own colour: pixels written there other than through
// the context must be followed by setting the colour buffer again.
void raster_color_buffer(RasterContext* c, const SurfaceDesc* buffer);
void raster_active_texture(RasterContext* c, unsigned unit);
void raster_enable(RasterContext* c, unsigned cap);
void raster_disable(RasterContext* c, unsigned cap);
void raster_blend_func(RasterContext* c, unsigned src, unsigned dst);
void raster_color4xv(RasterContext* c, const Fixed16 rgba[4]);
void raster_tex_env(RasterContext* c, unsigned target, unsigned pname, unsigned param);
void raster_tex_gen(RasterContext* c, unsigned coord, unsigned pname, unsigned param);
void raster_tex_coord2i(RasterContext* c, int s, int t);
void raster_bind_texture(RasterContext* c, const SurfaceDesc* texture);
// While RASTER_SCISSOR_TEST is enabled, draws only inside [l, r) x [t, b).
void raster_scissor(RasterContext* c, int l, int t, int r, int b);
// Draws the rectangle [l, r) x [t, b) with the current state, clipped to the colour
// buffer (and the scissor). Does nothing without a colour buffer.
void raster_recti(RasterContext* c, int l, int t, int r, int b);
// A count that moves with every draw and every new colour buffer: two equal readings
// mean that nothing was drawn between them.
unsigned raster_draw_count(const RasterContext* c);
