// The Bluetooth module's found-device report as any properties: the walk over them
// keeps a name and an address for each new device, and the list never overruns.
//
// Input: per property a type byte, a two-byte length and that many bytes of value (the
// module's length is honest: its value holds that many bytes).
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz.h"
#include "tests/bluetooth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    std::vector<std::unique_ptr<uint8_t[]>> values;
    std::vector<BluetoothProperty> properties;
    while (in.size > 0 && properties.size() < 16) {
        BluetoothProperty p;
        p.type = in.take(0, 4);
        const int len = in.take(0, 300);
        const size_t have = static_cast<size_t>(len) < in.size ? static_cast<size_t>(len) : in.size;
        // Exactly the bytes it holds, so a read past them reaches the address sanitizer;
        // a name's copy is capped below what the module may say.
        values.emplace_back(new uint8_t[have ? have : 1]);
        memcpy(values.back().get(), in.data, have);
        in.data += have;
        in.size -= have;
        p.len = static_cast<int>(have);
        p.val = values.back().get();
        properties.push_back(p);
    }
    // Each input starts from an empty list; the module is not loaded, so the cancel
    // that follows a new device is refused.
    sBtDeviceCount = 0;
    bt_device_found_cb(static_cast<int>(properties.size()), properties.data());
    bt_device_found_cb(static_cast<int>(properties.size()), properties.data());
    const int count = sBtDeviceCount;
    FUZZ_CHECK(count >= 0 && count <= 1);
    for (int i = 0; i < count; ++i) {
        FUZZ_CHECK(memchr(sBtDevices[i].name, '\0', sizeof sBtDevices[i].name) != nullptr);
        FUZZ_CHECK(memchr(sBtDevices[i].mac, '\0', sizeof sBtDevices[i].mac) != nullptr);
    }
    return 0;
}
