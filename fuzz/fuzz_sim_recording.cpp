// Recordings: any bytes read as a recording either give events that fit the kernel's
// record (a type, a code below the limits, a device the recording named) or are
// refused with a reason that names its line.
#include <linux/input.h>

#include <string>

#include "fuzz.h"
#include "access/recordings/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    phonesim::Recording rec;
    std::string error;
    if (!phonesim::parse_recording(text, &rec, &error)) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(rec.events.empty() || error.rfind("line ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(!rec.events.empty() && !rec.sources.empty() && !rec.format.empty());
    for (const phonesim::RecordedEvent& e : rec.events) {
        FUZZ_CHECK(e.type >= 0 && e.type <= EV_MAX && e.code >= 0 && e.code <= KEY_MAX);
        FUZZ_CHECK(e.source >= 0 && static_cast<size_t>(e.source) < rec.sources.size());
        FUZZ_CHECK(rec.timed || e.time == 0);
    }
    return 0;
}
