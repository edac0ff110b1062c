// The cameras: the maker's camera engineering library (sim/inside/camera), bound read-only
// into the phone as /system/lib/hw/camera.<board>.so, where <board> is the phone's
// "ro.hardware" as its property files say. The library logs every call with the flash
// light's state to dev/.phonesim/camera-log; `camera-log` prints it.
//
// Profile key:
//   "camera": the library the phone has (default "ok"):
//     "ok"           the three entry points, all succeeding
//     "absent"       no library at all
//     "unloadable"   a library the loader refuses (it needs a symbol nothing has)
//     "no_init", "no_flash", "no_close"   a library without that entry point
//     "init_fails", "flash_fails"         the entry point is there and fails
//
// From the camera's init to its close the library shows a moving test picture on the
// display's overlay plane (display.cpp), under the program's button bar, as a phone's
// camera shows its preview; the library's own file says what it draws.
#include <stdio.h>
#include <string.h>


#include "access/cli/commands.h"
#include "devices/devices.h"
#include "devices/state_files.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char kLogFile[] = "camera-log";  // of the state directory
constexpr const char* kVariants[] = {"ok",       "absent",   "unloadable", "no_init",
                                     "no_flash", "no_close", "init_fails", "flash_fails"};

// The value of one property in a property file's text; later lines win, as in init.
bool property_in(const std::string& text, const std::string& name, std::string* value) {
    std::istringstream in(text);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#') continue;
        if (line.compare(p, name.size(), name) != 0) continue;
        size_t eq = line.find_first_not_of(" \t", p + name.size());
        if (eq == std::string::npos || line[eq] != '=') continue;
        size_t start = line.find_first_not_of(" \t", eq + 1);
        size_t end = line.find_last_not_of(" \t\r");
        *value =
            start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
        found = true;
    }
    return found;
}

// "ro.hardware" as the program will read it: from the profile's property files, the
// later file winning. Empty when the phone does not set it.
std::string board_of(const Profile& profile) {
    std::string board;
    auto files = profile.raw.find("files");
    if (files == profile.raw.end() || !files->is_object()) return board;
    for (const char* f : {"default.prop", "system/build.prop"}) {
        auto it = files->find(f);
        if (it != files->end() && it->is_string())
            property_in(it->get<std::string>(), "ro.hardware", &board);
    }
    return board;
}

class CameraDevice : public Device {
  public:
    const char* name() const override { return "camera"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        variant_ = "ok";
        auto it = ctx.profile->raw.find("camera");
        if (it != ctx.profile->raw.end()) {
            if (!it->is_string()) return fail(error, "\"camera\" must be a text");
            variant_ = it->get<std::string>();
        }
        bool known = false;
        for (const char* v : kVariants) known = known || variant_ == v;
        if (!known) return fail(error, "unknown \"camera\" variant \"" + variant_ + "\"");
        board_ = board_of(*ctx.profile);
        state_ = ctx.state;
        // A new boot starts a new log; restarts of the program keep adding to it.
        return make_phone_written_file(ctx, kLogFile, error);
    }

    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        bind_phone_written_file(ctx, kLogFile, args);
        // No board, no library: the program looks for camera..so, which no phone has.
        // A board name that is no file name installs nothing either.
        if (variant_ == "absent" || board_.empty() || board_.find('/') != std::string::npos ||
            board_ == "." || board_ == "..")
            return;
        std::string build = variant_ == "init_fails" || variant_ == "flash_fails" ? "ok" : variant_;
        std::string lib = sandbox_phone_library(ctx.profile, "libphonesim_camera_" + build + ".so");
        args->insert(args->end(), {"--ro-bind", lib, "/system/lib/hw/camera." + board_ + ".so"});
    }

    std::vector<std::string> profile_keys() const override {
        return {"camera"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("camera", one_of(std::vector<std::string>(std::begin(kVariants), std::end(kVariants))));
    }
    void add_commands(CommandTable& table) override {
        table.add({"camera-log", "",
                   "the camera library's calls since boot: MS CALL ARG RESULT flash=MODE open=0|1",
                   0, 0, [this](CommandContext& ctx, const std::vector<std::string>&) {
                       std::string text, error;
                       if (!read_state_text(state_, kLogFile, &text, &error))
                           return ctx.fail("camera-log: " + error);
                       ctx.out += text;
                       return true;
                   }});
    }

  private:
    std::string variant_ = "ok";
    std::string board_;
    std::string state_;

    static bool fail(std::string* error, const std::string& message) {
        if (error) *error = message;
        return false;
    }
};

}  // namespace

std::unique_ptr<Device> make_camera_device() {
    return std::make_unique<CameraDevice>();
}

}  // namespace phonesim
