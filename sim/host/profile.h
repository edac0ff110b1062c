// A hardware profile of the emulated phone, read from JSON (sim/profiles/NAME.json).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace phonesim {

struct AbsAxis {
    int code = 0;  // ABS_MT_POSITION_X ...
    int min = 0;
    int max = 0;
    int value = 0;
};

struct InputDeviceProfile {
    std::string node;  // "event0": /dev/input/<node>
    std::string name;  // driver name answered to EVIOCGNAME; empty: the ioctl fails
    std::string kind;  // "keypad", "touch", "headset", "rel"
    std::vector<AbsAxis> abs;
    std::string protocol = "B";  // touch controllers: multi-touch protocol "A" or "B"
    // Contents of /sys/board_properties/virtualkeys.<name>; absent: no file.
    bool has_virtual_keys = false;
    std::string virtual_keys;
};

struct Profile {
    std::string name;
    int xres = 480;
    int yres = 854;
    int bits_per_pixel = 32;
    long smem_len = 0;  // 0: exactly two pages
    bool has_framebuffer = true;
    bool framebuffer_ioctls_fail = false;
    bool has_tty0 = true;
    bool kdsetmode_fails = false;
    bool reboot_refused = false;
    bool pan_fails = false;  // FBIOPAN_DISPLAY alone fails
    std::string productinfo = "present";  // "present", "missing" (no /productinfo), "readonly"
    // The program's build: "host" (this machine's) or "arm32" (the phone's 32-bit ARM
    // build, run under qemu-arm; the records the devices answer take its layout).
    std::string arch = "host";
    std::vector<InputDeviceProfile> input;
    std::vector<std::string> input_other;  // entries of /dev/input that are no event devices
    std::map<std::string, std::string> files;  // phone-root path -> contents
    nlohmann::json raw;  // the whole document, for later devices
    // Where each top-level key and each key of a section ("bluetooth.devices") was
    // last set: a profile file, or the --set override.
    std::map<std::string, std::string> origin;
};

// The folder of the named profiles (sim/profiles of the source tree).
const char* profile_dir();

// NAME is a profile of sim/profiles ("default", "fb16", "hd720", "fhd1080", ...) or a
// path to a JSON file. Returns false with a message in *error on a bad profile.
bool load_profile(const std::string& name_or_path, Profile* out, std::string* error);
// The same, with "KEY=VALUE" overrides of top-level keys applied after the base profile
// (VALUE is read as JSON when it parses, else taken as a string).
bool load_profile(const std::string& name_or_path, const std::vector<std::string>& overrides,
                  Profile* out, std::string* error);
// Reads a resolved document (no "base"), as phone-sim writes it into the phone root.
bool profile_from_json(const nlohmann::json& doc, Profile* out, std::string* error);

// Refuses a key that nothing reads, naming it and where it was set, so that a typo
// cannot quietly test a healthy phone. known holds the devices' keys ("headset",
// "bluetooth.devices", or "sysfs.*" for a section of any keys); the keys that
// profile_from_json reads are known already.
bool check_profile_keys(const Profile& profile, const std::vector<std::string>& known,
                        std::string* error);

// Bytes of one framebuffer page as the program lays it out (2 or 4 bytes a pixel), and
// the framebuffer's memory length (the profile's smem_len, or two pages).
long profile_page_bytes(const Profile& profile);
long profile_smem_len(const Profile& profile);
inline bool profile_arm32(const Profile& profile) { return profile.arch == "arm32"; }

}  // namespace phonesim
