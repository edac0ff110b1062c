// Hardware profiles as any text: the JSON reading with its line and column, the base
// chain, the KEY=VALUE overrides, every key's checks and the devices' rules for their
// values. A profile is loaded or refused with a reason, and one that loads describes a
// phone that can be built.
//
// Input: override lines, a zero byte, then the profile file (no zero byte: the file
// alone).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "fuzz.h"
#include "host/profile.h"

namespace {

std::string s_dir;

// A base named by path may reach any host file (a device that never ends, say);
// names of the profile directory and files beside this one are what is fuzzed.
bool base_stays_inside(const std::string& text) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("base")) return true;
    const nlohmann::json& base = doc["base"];
    return !base.is_string() || base.get<std::string>().find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/fuzz-profile-XXXXXX";
    FUZZ_CHECK(mkdtemp(templ) != nullptr);
    s_dir = templ;
    atexit([] {
        unlink((s_dir + "/p.json").c_str());
        rmdir(s_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    std::vector<std::string> overrides;
    std::string text = input;
    if (zero != std::string::npos) {
        text = input.substr(zero + 1);
        const std::string lines = input.substr(0, zero);
        for (size_t start = 0; start < lines.size();) {
            size_t nl = lines.find('\n', start);
            if (nl == std::string::npos) nl = lines.size();
            overrides.push_back(lines.substr(start, nl - start));
            start = nl + 1;
        }
    }
    if (!base_stays_inside(text)) return 0;

    const std::string path = s_dir + "/p.json";
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(fclose(f) == 0);

    phonesim::Profile profile;
    std::string error;
    if (!phonesim::load_profile(path, overrides, &profile, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(profile.xres >= 1 && profile.yres >= 1);
    FUZZ_CHECK(profile_page_bytes(profile) > 0);
    FUZZ_CHECK(profile_smem_len(profile) > 0);
    for (const phonesim::InputDeviceProfile& d : profile.input) {
        FUZZ_CHECK(!d.node.empty() && d.node.find('/') == std::string::npos);
    }
    static const auto devices = phonesim::make_phone_devices();
    std::string why;
    if (!phonesim::check_profile_values(profile, devices, &why)) {
        FUZZ_CHECK(why.rfind("profile key \"", 0) == 0);
    }
    // The resolved document is written into the phone root as JSON text and read back
    // to the same phone.
    (void)profile.raw.dump();
    phonesim::Profile again;
    FUZZ_CHECK(phonesim::profile_from_json(profile.raw, &again, &error));
    FUZZ_CHECK(again.xres == profile.xres && again.yres == profile.yres &&
               again.input.size() == profile.input.size() && again.files == profile.files);
    return 0;
}
