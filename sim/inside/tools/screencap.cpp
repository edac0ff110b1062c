// screencap [-p] [FILE]: the page on display, as the phone's screencap takes it from
// the framebuffer: raw (width, height and format as 32-bit words, then the pixels as
// RGBA bytes, format 1) or with -p (or a FILE ending in .png) a PNG; to FILE or to
// standard output, as `adb exec-out screencap -p > a.png` takes it.
#include <fcntl.h>
#include <linux/fb.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool.h"

namespace phonesim {

namespace {

constexpr uint32_t kRgba8888 = 1;  // the pixel format's number in the raw header

// One colour channel of a pixel, widened to 8 bits.
uint8_t channel(uint32_t pixel, const fb_bitfield& f) {
    if (f.length == 0) return 0xFF;
    const uint32_t v = (pixel >> f.offset) & ((1u << f.length) - 1);
    if (f.length >= 8) return static_cast<uint8_t>(v >> (f.length - 8));
    return static_cast<uint8_t>(v * 255 / ((1u << f.length) - 1));
}

bool grab(std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height) {
    const int fd = open("/dev/graphics/fb0", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("screencap: /dev/graphics/fb0");
        return false;
    }
    fb_var_screeninfo var;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        perror("screencap: the screen's information");
        close(fd);
        return false;
    }
    const size_t bytes_pp = var.bits_per_pixel / 8;
    // The line's length from the driver's stride attribute: the fixed information's
    // layout is the kernel's, 32-bit on the ARM phone, where this tool is a host program.
    fb_fix_screeninfo fix = {};
    fix.line_length = var.xres_virtual * static_cast<__u32>(bytes_pp);
    if (FILE* stride = fopen("/sys/class/graphics/fb0/stride", "re")) {
        unsigned long n = 0;
        if (fscanf(stride, "%lu", &n) == 1 && n > 0 && n < (1u << 20)) fix.line_length = static_cast<__u32>(n);
        fclose(stride);
    }
    if (bytes_pp < 2 || bytes_pp > 4 || fix.line_length < var.xres * bytes_pp) {
        fprintf(stderr, "screencap: a framebuffer of %u bits a pixel is not read\n", var.bits_per_pixel);
        close(fd);
        return false;
    }
    std::vector<uint8_t> page(static_cast<size_t>(fix.line_length) * var.yres);
    const off_t at = static_cast<off_t>(var.yoffset) * fix.line_length;
    size_t got = 0;
    while (got < page.size()) {
        const ssize_t n = pread(fd, page.data() + got, page.size() - got, at + static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < page.size()) {
        fprintf(stderr, "screencap: the framebuffer is shorter than its page\n");
        return false;
    }
    *width = var.xres;
    *height = var.yres;
    rgba->resize(static_cast<size_t>(var.xres) * var.yres * 4);
    uint8_t* out = rgba->data();
    for (uint32_t y = 0; y < var.yres; y++) {
        const uint8_t* row = page.data() + static_cast<size_t>(y) * fix.line_length;
        for (uint32_t x = 0; x < var.xres; x++, out += 4) {
            uint32_t pixel = 0;
            memcpy(&pixel, row + x * bytes_pp, bytes_pp);
            out[0] = channel(pixel, var.red);
            out[1] = channel(pixel, var.green);
            out[2] = channel(pixel, var.blue);
            out[3] = 0xFF;  // the panel shows no transparency
        }
    }
    return true;
}

bool encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, std::string* out) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) return false;
    out->resize(size);
    if (!png_image_write_to_memory(&image, out->data(), &size, 0, rgba.data(), 0, nullptr))
        return false;
    out->resize(size);
    return true;
}

}  // namespace

int tool_screencap(const ToolCall& call) {
    bool png = false;
    const char* file = nullptr;
    for (int i = 1; i < call.argc; i++) {
        if (strcmp(call.argv[i], "-p") == 0)
            png = true;
        else if (call.argv[i][0] == '-' || file) {
            fprintf(stderr, "usage: screencap [-p] [FILENAME]\n");
            return 1;
        } else
            file = call.argv[i];
    }
    if (file) {
        const size_t n = strlen(file);
        png = png || (n > 4 && strcmp(file + n - 4, ".png") == 0);
    }
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
    if (!grab(&rgba, &width, &height)) return 1;
    std::string bytes;
    if (png) {
        if (!encode_png(rgba, width, height, &bytes)) {
            fprintf(stderr, "screencap: cannot encode the PNG\n");
            return 1;
        }
    } else {
        const uint32_t header[3] = {width, height, kRgba8888};
        bytes.assign(reinterpret_cast<const char*>(header), sizeof header);
        bytes.append(reinterpret_cast<const char*>(rgba.data()), rgba.size());
    }
    if (!file) return write_stdout(bytes) ? 0 : 1;
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "screencap: cannot open %s: %s\n", file, strerror(errno));
        return 1;
    }
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!ok) fprintf(stderr, "screencap: cannot write %s\n", file);
    return ok ? 0 : 1;
}

}  // namespace phonesim
