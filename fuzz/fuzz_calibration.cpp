// The modem's calibration text cut into the items of the calibration screen: any text
// ends in a bounded number of items, each inside the text and its buffer.
#include <string.h>

#include <memory>

#include "fuzz.h"
#include "tests/tests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    // Small buffers too, so the cut at the item's end is reached.
    const size_t item_size = static_cast<size_t>(in.take(1, 600));
    const std::string text = in.rest();
    std::unique_ptr<char[]> item(new char[item_size]);
    const char* cursor = text.c_str();
    const char* const end = text.c_str() + strlen(text.c_str());
    size_t items = 0;
    while (cali_next_item(&cursor, item.get(), item_size)) {
        FUZZ_CHECK(strlen(item.get()) < item_size);
        FUZZ_CHECK(cursor == nullptr || (cursor >= text.c_str() && cursor < end));
        // Every item but the last ends at a "BIT" that starts the next one.
        FUZZ_CHECK(cursor == nullptr || strncmp(cursor, "BIT", 3) == 0);
        FUZZ_CHECK(++items <= text.size());
    }
    return 0;
}
