// Screenshots as PNG, through libpng's simplified writer.
#include <png.h>

#include <string.h>

#include "phone.h"

namespace phonesim {

namespace {

// Both writers below start here. encode_png needs only the size check and the packed bytes, while
// write_png also hands the filled png_image to libpng.
bool prepare(const Image& image, std::vector<unsigned char>* bytes, png_image* png,
             std::string* error) {
    // The product is taken in size_t so that large sizes do not overflow int. The row pointers and
    // libpng trust width and height, so a buffer of another length must stop here.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * image.height) {
        *error = "no screen image to write";
        return false;
    }
    bytes->resize(image.rgb.size() * 3);
    for (size_t i = 0; i < image.rgb.size(); i++) {
        // A pixel is 0xRRGGBB with the top byte ignored: 0xff8000 becomes the bytes ff, 80, 00.
        uint32_t c = image.rgb[i];
        (*bytes)[3 * i] = static_cast<unsigned char>(c >> 16);
        (*bytes)[3 * i + 1] = static_cast<unsigned char>(c >> 8);
        (*bytes)[3 * i + 2] = static_cast<unsigned char>(c);
    }
    // The simplified API wants the struct zeroed and its version set before use.
    memset(png, 0, sizeof *png);
    png->version = PNG_IMAGE_VERSION;
    png->width = static_cast<png_uint_32>(image.width);
    png->height = static_cast<png_uint_32>(image.height);
    png->format = PNG_FORMAT_RGB;
    return true;
}

}  // namespace

// The web page's frames: encoded in one pass at zlib's fastest level and without
// row filters, as a frame goes out at every pan and most of one is flat colour that
// compresses well anyway. Screenshots written to files keep libpng's defaults.
bool encode_png(const Image& image, std::string* out, std::string* error) {
    std::vector<unsigned char> bytes;
    png_image check;
    if (!prepare(image, &bytes, &check, error)) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // info is null when either allocation failed, and png_destroy_write_struct accepts a null png.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        *error = "cannot encode the screen: out of memory";
        return false;
    }
    out->clear();
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (size_t y = 0; y < rows.size(); y++) rows[y] = &bytes[y * static_cast<size_t>(image.width) * 3];
    // libpng reports an error by jumping back here. bytes and rows are built before this point, so
    // they are still whole and are freed on return. After a failure out may hold the part already
    // appended.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = "cannot encode the screen";
        return false;
    }
    png_set_write_fn(
        png, out,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), size);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    // png_write_png takes the pixels from info, so the rows must be set before it runs.
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool write_png(const Image& image, const std::string& path, std::string* error) {
    std::vector<unsigned char> bytes;
    png_image png;
    if (!prepare(image, &bytes, &png, error)) return false;
    // A row stride of 0 means tightly packed rows, which is how prepare lays them out.
    if (!png_image_write_to_file(&png, path.c_str(), 0, bytes.data(), 0, nullptr)) {
        *error = "cannot write " + path + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

}  // namespace phonesim
