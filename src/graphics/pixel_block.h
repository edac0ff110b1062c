// Large blocks of pixels that the program fills at start and keeps: the back buffer and
// the glyph images.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A block of `bytes` (contents undefined), released with free(); null when out of
// memory. Its whole 2 MiB stretches are offered to the kernel for huge pages, so that
// the first writes into megabytes of pixels fault a few times rather than once every
// 4 KiB; a kernel without them (as on the phone) maps the block page by page as usual.
uint8_t* pixel_block_alloc(size_t bytes);
