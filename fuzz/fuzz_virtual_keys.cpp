// The board's virtual-key file (/sys/board_properties/virtualkeys.NAME) as any bytes.
#include <stdio.h>
#include <string.h>

#include "fuzz.h"
#include "input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen cannot open an empty buffer; an empty file is the no-bytes case.
    static char empty;
    FILE* file = size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fmemopen(&empty, 1, "r");
    FUZZ_CHECK(file != nullptr);
    TouchDevice device;
    memset(&device, 0x5A, sizeof device);
    input_parse_virtual_keys(file, &device);
    fclose(file);
    FUZZ_CHECK(device.key_count >= 0 && device.key_count <= MAX_VIRTUAL_KEYS);
    return 0;
}
