// The web page's static files, compiled into phone-sim from sim/access/web/page/.
#pragma once

#include <stddef.h>

namespace phonesim {

struct WebAsset {
    const char* path;  // "/index.html", "/app.js", ...
    const char* type;  // its content type
    const char* data;
    size_t size;
};

// The files, ended by an entry without a path.
const WebAsset* web_assets();

}  // namespace phonesim
