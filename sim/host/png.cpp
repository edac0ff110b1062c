// Screenshots as PNG, through libpng's simplified writer.
#include <png.h>

#include <string.h>

#include "phone.h"

namespace phonesim {

namespace {

bool prepare(const Image& image, std::vector<unsigned char>* bytes, png_image* png,
             std::string* error) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * image.height) {
        *error = "no screen image to write";
        return false;
    }
    bytes->resize(image.rgb.size() * 3);
    for (size_t i = 0; i < image.rgb.size(); i++) {
        uint32_t c = image.rgb[i];
        (*bytes)[3 * i] = static_cast<unsigned char>(c >> 16);
        (*bytes)[3 * i + 1] = static_cast<unsigned char>(c >> 8);
        (*bytes)[3 * i + 2] = static_cast<unsigned char>(c);
    }
    memset(png, 0, sizeof *png);
    png->version = PNG_IMAGE_VERSION;
    png->width = static_cast<png_uint_32>(image.width);
    png->height = static_cast<png_uint_32>(image.height);
    png->format = PNG_FORMAT_RGB;
    return true;
}

}  // namespace

bool encode_png(const Image& image, std::string* out, std::string* error) {
    std::vector<unsigned char> bytes;
    png_image png;
    if (!prepare(image, &bytes, &png, error)) return false;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, bytes.data(), 0, nullptr)) {
        *error = std::string("cannot encode the screen: ") + png.message;
        png_image_free(&png);
        return false;
    }
    out->resize(size);
    if (!png_image_write_to_memory(&png, &(*out)[0], &size, 0, bytes.data(), 0, nullptr)) {
        *error = std::string("cannot encode the screen: ") + png.message;
        png_image_free(&png);
        return false;
    }
    out->resize(size);
    return true;
}

bool write_png(const Image& image, const std::string& path, std::string* error) {
    std::vector<unsigned char> bytes;
    png_image png;
    if (!prepare(image, &bytes, &png, error)) return false;
    if (!png_image_write_to_file(&png, path.c_str(), 0, bytes.data(), 0, nullptr)) {
        *error = "cannot write " + path + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

}  // namespace phonesim
