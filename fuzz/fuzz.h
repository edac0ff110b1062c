// What the fuzz targets share: a check that stops the run with the input that broke
// it, and a reader that takes the leading bytes of an input as small numbers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

// Unlike assert, kept in the optimised build the fuzzers run.
#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

struct FuzzInput {
    const uint8_t* data;
    size_t size;

    // A number from lo to hi from the next byte (or two for wider spans); lo once
    // the input is used up.
    int take(int lo, int hi) {
        const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
        uint64_t v = 0;
        for (uint64_t have = 1; have < span && size > 0; have <<= 8) {
            v = v << 8 | *data++;
            --size;
        }
        return static_cast<int>(lo + static_cast<int64_t>(v % span));
    }
    // What is left, as text; the input is used up.
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(data), size);
        data += size;
        size = 0;
        return s;
    }
};
