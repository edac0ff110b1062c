// The phone's kernel line, /proc/version: a file of phone-sim's state directory bound
// read-only over the fresh /proc's own, so the program reads the phone's kernel, not the
// host's. Never a file of the phone root: the phone could make that a link to any host
// file, which the bind would follow.
//
// Profile key:
//   proc_version  the file's text (default a velmora kernel line ending in a line feed)
#include "devices/devices.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kFile = "proc_version";  // of the state directory
constexpr const char* kDefault =
    "Linux version 3.10.65-vlmr (builder@velmora-build) (gcc version 4.8 (GCC) ) #1 SMP "
    "PREEMPT Fri Mar 20 10:12:44 CST 2015\n";

class ProcVersionDevice : public Device {
  public:
    const char* name() const override { return "proc-version"; }
    std::vector<std::string> profile_keys() const override {
        return {"proc_version"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("proc_version", text_value(4096));
    }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        const nlohmann::json& raw = ctx.profile->raw;
        std::string text = kDefault;
        if (raw.contains("proc_version")) {
            if (!raw["proc_version"].is_string()) {
                *error = "proc_version must be a text";
                return false;
            }
            text = raw["proc_version"].get<std::string>();
        }
        return write_root_file(ctx.state, kFile, text, false, error);
    }

    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        args->insert(args->end(), {"--ro-bind", ctx.state + "/" + kFile, "/proc/version"});
    }
};

}  // namespace

std::unique_ptr<Device> make_proc_version_device() {
    return std::make_unique<ProcVersionDevice>();
}

}  // namespace phonesim
