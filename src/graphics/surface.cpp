// The framebuffer surface. Everything is drawn into an ordinary back buffer; a flip
// brings the hidden page of the mapping up to date with it and pans the display there,
// so the operator never sees a half-drawn frame.
#include "graphics/surface.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "common/abi_checks.h"
#include "graphics/font.h"
#include "graphics/pixel_block.h"

// The screen information as the phone's kernel lays it out.
PHONE_RECORD_SIZE(fb_var_screeninfo, 160);
PHONE_RECORD_SIZE(fb_fix_screeninfo, 68);

int tty_fd = -1;
int fb_fd = -1;
struct fb_var_screeninfo fb_var;
SurfaceDesc fb_pages[2];
SurfaceDesc back_buffer;
int active_page = 0;
RasterContext* raster_ctx = nullptr;

namespace {

// What the mapping really holds. A driver may offer less memory than two pages:
// then the pages that do not fit alias page 0 (and pans stay at offset 0), and a
// flip never writes more than the mapping's length. Pages set up without a mapping
// are bounded by their own descriptors only.
int s_pages_mapped = 2;
size_t s_page_room = SIZE_MAX;

int pixel_bytes(uint8_t format) { return format == PIXEL_RGB_565 ? 2 : 4; }

size_t desc_bytes(const SurfaceDesc& d) {
    return static_cast<size_t>(d.width) * d.height * pixel_bytes(d.format);
}

SurfaceDesc make_desc(uint32_t w, uint32_t h, uint8_t* data, uint8_t format) {
    SurfaceDesc d;
    memset(&d, 0, sizeof d);
    d.size = SURFACE_DESC_SIZE;
    d.width = w;
    d.height = h;
    d.stride = static_cast<int32_t>(w);
    d.data = data;
    d.format = format;
    return d;
}

// The back buffer and the framebuffer's pages are faulted in ahead, on a thread of
// their own, while start-up opens the devices and the database: the first frames
// would otherwise fault them in page by page as they fill and copy. Only the page
// tables are filled; no pixel changes, so the drawing threads may meet the pages at
// any moment. Where the kernel cannot do it (a driver's own mapping, an older kernel)
// the pages are faulted in as they are first drawn, as before.
struct FaultIn {
    void* ranges[2][2];
};

void* fault_in_thread(void* arg) {
    FaultIn* f = static_cast<FaultIn*>(arg);
#ifdef MADV_POPULATE_WRITE
    for (auto& r : f->ranges)
        if (r[0] != r[1])
            madvise(r[0],
                    static_cast<size_t>(static_cast<uint8_t*>(r[1]) - static_cast<uint8_t*>(r[0])),
                    MADV_POPULATE_WRITE);
#endif
    delete f;
    return nullptr;
}

void fault_in_ahead(void* map, size_t map_bytes, uint8_t* back, size_t back_bytes) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    FaultIn* f = new (std::nothrow) FaultIn;
    if (!f) return;
    // The back buffer first, which the first frame fills; whole pages of it, rounded
    // out to the pages its bytes lie in.
    const uintptr_t b0 = reinterpret_cast<uintptr_t>(back) / page * page;
    const uintptr_t b1 = back ? reinterpret_cast<uintptr_t>(back) + back_bytes : b0;
    f->ranges[0][0] = reinterpret_cast<void*>(b0);
    f->ranges[0][1] = reinterpret_cast<void*>(b1);
    f->ranges[1][0] = map;
    f->ranges[1][1] = static_cast<uint8_t*>(map) + map_bytes;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, fault_in_thread, f) != 0) {
        delete f;
        return;
    }
    pthread_detach(thread);
#else
    (void)map;
    (void)map_bytes;
    (void)back;
    (void)back_bytes;
#endif
}

}  // namespace

int surface_open() {
    raster_ctx = raster_create();
    font_load_begin();

    tty_fd = open("/dev/tty0", O_RDWR | O_SYNC);
    if (tty_fd < 0) {
        perror("can't open /dev/tty0");
    } else if (ioctl(tty_fd, KDSETMODE, KD_GRAPHICS) != 0) {
        perror("failed KDSETMODE to KD_GRAPHICS on tty0");
        surface_close();
        return -1;
    }

    const int fd = open("/dev/graphics/fb0", O_RDWR);
    if (fd < 0) {
        perror("cannot open fb0");
        surface_close();
        return -1;
    }
    // A diagnostic of success: errno may still hold the tty's failure, which would
    // read as if the framebuffer had failed.
    errno = 0;
    perror("can open fb0");

    struct fb_fix_screeninfo fix;
    memset(&fix, 0, sizeof fix);
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0 || ioctl(fd, FBIOGET_VSCREENINFO, &fb_var) < 0) {
        perror("failed to get fb0 info");
        close(fd);
        surface_close();
        return -1;
    }

    void* map = MAP_FAILED;
    if (fix.smem_len == 0)
        errno = EINVAL;  // nothing to map: the same failure as a refused mapping
    else
        map = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        perror("failed to mmap framebuffer");
        close(fd);
        surface_close();
        return -1;
    }

    const uint8_t format = fb_var.bits_per_pixel == 16 ? PIXEL_RGB_565 : PIXEL_RGBA_8888;
    const uint32_t xres = fb_var.xres;
    const uint32_t yres = fb_var.yres;
    const uint64_t page_bytes = static_cast<uint64_t>(xres) * yres * pixel_bytes(format);

    // The back buffer's contents are not cleared: the first screen paints all of it.
    uint8_t* pixels = page_bytes <= SIZE_MAX ? pixel_block_alloc(static_cast<size_t>(page_bytes)) : nullptr;
    if (!pixels && page_bytes != 0) {
        perror("failed to allocate the back buffer");
        close(fd);
        surface_close();
        return -1;
    }

    uint8_t* base = static_cast<uint8_t*>(map);
    if (page_bytes * 2 <= fix.smem_len) {
        s_pages_mapped = 2;
        s_page_room = static_cast<size_t>(page_bytes);
    } else if (page_bytes <= fix.smem_len) {
        s_pages_mapped = 1;
        s_page_room = static_cast<size_t>(page_bytes);
    } else {
        s_pages_mapped = 0;
        s_page_room = fix.smem_len;
    }
    // Only what the pages take: memory a driver offers beyond two pages is never drawn.
    const uint64_t drawn = std::min<uint64_t>(fix.smem_len, page_bytes * 2);
    fault_in_ahead(map, static_cast<size_t>(drawn), pixels, static_cast<size_t>(page_bytes));
    fb_pages[0] = make_desc(xres, yres, base, format);
    fb_pages[1] = make_desc(xres, yres, s_pages_mapped == 2 ? base + page_bytes : base, format);
    fb_fd = fd;
    back_buffer = make_desc(xres, yres, pixels, format);

    fprintf(stderr, "framebuffer: fd %d (%d x %d)\n", fb_fd, static_cast<int>(xres), static_cast<int>(yres));

    active_page = 0;
    surface_pan(0);

    raster_color_buffer(raster_ctx, &back_buffer);
    raster_active_texture(raster_ctx, 0);
    raster_enable(raster_ctx, RASTER_BLEND);
    raster_blend_func(raster_ctx, RASTER_SRC_ALPHA, RASTER_ONE_MINUS_SRC_ALPHA);
    return 0;
}

void surface_close() {
    if (fb_fd >= 0) {
        close(fb_fd);
        fb_fd = -1;
    }
    free(back_buffer.data);
    back_buffer.data = nullptr;
    if (tty_fd >= 0) {
        ioctl(tty_fd, KDSETMODE, KD_TEXT);
        close(tty_fd);
        tty_fd = -1;
    }
}

void surface_pan(int page) {
    if (fb_fd < 0 || (page != 0 && page != 1)) return;
    if (page >= s_pages_mapped) page = 0;
    fb_var.yoffset = static_cast<uint32_t>(page) * fb_var.yres;
    if (ioctl(fb_fd, FBIOPAN_DISPLAY, &fb_var) < 0) perror("active fb swap failed");
}

void surface_flip() {
    active_page = active_page == 0 ? 1 : 0;
    const SurfaceDesc& page = fb_pages[active_page];
    if (back_buffer.data && page.data) {
        size_t n = desc_bytes(back_buffer);
        if (desc_bytes(page) < n) n = desc_bytes(page);
        if (s_page_room < n) n = s_page_room;
        // Rows are packed alike on both sides: the same format, width and stride.
        memcpy(page.data, back_buffer.data, n);
    }
    surface_pan(active_page);
}

void surface_set_color(int r, int g, int b, int a) {
    const Fixed16 rgba[4] = {widen_component(r), widen_component(g), widen_component(b), widen_component(a)};
    raster_color4xv(raster_ctx, rgba);
}

void surface_fill(int x1, int y1, int x2, int y2) {
    raster_disable(raster_ctx, RASTER_TEXTURE_2D);
    raster_recti(raster_ctx, x1, y1, x2, y2);
}

void surface_blit(const SurfaceDesc* image, int sx, int sy, int w, int h, int dx, int dy) {
    if (!raster_ctx || !image) return;
    raster_bind_texture(raster_ctx, image);
    raster_tex_env(raster_ctx, RASTER_TEXTURE_ENV, RASTER_TEXTURE_ENV_MODE, RASTER_REPLACE);
    raster_tex_gen(raster_ctx, RASTER_S, RASTER_TEXTURE_GEN_MODE, RASTER_ONE_TO_ONE);
    raster_tex_gen(raster_ctx, RASTER_T, RASTER_TEXTURE_GEN_MODE, RASTER_ONE_TO_ONE);
    raster_enable(raster_ctx, RASTER_TEXTURE_2D);
    raster_tex_coord2i(raster_ctx, sx - dx, sy - dy);
    raster_recti(raster_ctx, dx, dy, dx + w, dy + h);
}

int image_width(const SurfaceDesc* image) { return image ? static_cast<int>(image->width) : 0; }

int image_height(const SurfaceDesc* image) { return image ? static_cast<int>(image->height) : 0; }

int surface_width() { return static_cast<int>(fb_pages[0].width); }

int surface_height() { return static_cast<int>(fb_pages[0].height); }
