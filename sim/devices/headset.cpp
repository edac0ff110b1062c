// The headset jack. Its switch, /sys/class/switch/h2w/state, reads 0 without a
// headset, 1 with a headset that has a microphone and 2 with one that has none. A plug
// or unplug (`headset none|mic|nomic`) changes the state in place and, as the phone's
// jack driver does, reports it on the headset's key device ("headset-keyboard", kind
// "headset" in the input list) as switch events: SW_HEADPHONE_INSERT and
// SW_MICROPHONE_INSERT, then SYN_REPORT. The headset's keys are the input device's
// (`key hook`, `key end`).
//
// Profile key:
//   headset  "none", "mic" or "nomic": what is plugged in at power-on. Default "mic":
//            the bench's test headset with its microphone, which the FM test also
//            needs as its antenna.
#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "host/phone.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kStateFile = "sys/class/switch/h2w/state";
constexpr const char* kNameFile = "sys/class/switch/h2w/name";

struct Kind {
    const char* name;
    int state;
};
constexpr Kind kKinds[] = {{"none", 0}, {"mic", 1}, {"nomic", 2}};

int state_by_name(const std::string& name) {
    for (const Kind& k : kKinds) {
        if (name == k.name) return k.state;
    }
    return -1;
}

class HeadsetDevice : public Device {
  public:
    const char* name() const override { return "headset"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        std::string kind = "mic";
        const nlohmann::json& raw = ctx.profile->raw;
        if (raw.contains("headset")) {
            if (!raw["headset"].is_string()) {
                *error = "headset must be \"none\", \"mic\" or \"nomic\"";
                return false;
            }
            kind = raw["headset"].get<std::string>();
        }
        const int state = state_by_name(kind);
        if (state < 0) {
            *error = "headset must be \"none\", \"mic\" or \"nomic\", not \"" + kind + "\"";
            return false;
        }
        std::lock_guard<std::mutex> guard(lock_);
        root_ = ctx.root;
        state_ = state;
        headset_input_ = -1;
        for (size_t i = 0; i < ctx.profile->input.size(); ++i) {
            if (ctx.profile->input[i].kind == "headset") headset_input_ = static_cast<int>(i);
        }
        return write_root_file(ctx.root, kNameFile, "h2w\n", false, error) &&
               write_root_file(ctx.root, kStateFile, state_text(state), false, error);
    }

    std::vector<std::string> own_files() const override { return {kStateFile, kNameFile}; }

    std::vector<std::string> profile_keys() const override {
        return {"headset"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("headset", one_of({"none", "mic", "nomic"}));
    }
    void add_commands(CommandTable& table) override {
        table.add({"headset", "[none|mic|nomic]",
                   "unplug the headset, or plug one with or without a microphone (no argument: "
                   "print what is plugged in)",
                   0, 1, [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       if (args.empty()) {
                           std::lock_guard<std::mutex> guard(lock_);
                           for (const Kind& k : kKinds)
                               if (k.state == state_) ctx.out += std::string(k.name) + "\n";
                           return true;
                       }
                       const int state = state_by_name(args[0]);
                       if (state < 0) return ctx.fail("usage: headset none|mic|nomic");
                       return plug(ctx, state);
                   }});
    }

  private:
    static std::string state_text(int state) { return std::to_string(state) + "\n"; }

    bool plug(CommandContext& ctx, int state) {
        std::lock_guard<std::mutex> guard(lock_);
        if (state == state_) return true;
        // Rewritten in place with a text of the same length: the program reads the
        // attribute from its start at any moment and must never find it empty.
        std::string error;
        int fd = open_in_root(root_, kStateFile, O_WRONLY, &error);
        if (fd < 0) return ctx.fail("headset: " + error);
        const std::string text = state_text(state);
        const bool written =
            pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written) return ctx.fail(std::string("headset: ") + strerror(errno));
        const int old = state_;
        state_ = state;

        auto* input = dynamic_cast<InputDevice*>(ctx.phone.device("input"));
        if (input == nullptr || headset_input_ < 0) return true;  // a phone without the device
        const bool phones = state != 0;
        const bool mic = state == 1;
        if (phones != (old != 0)) input->send(headset_input_, EV_SW, SW_HEADPHONE_INSERT, phones);
        if (mic != (old == 1)) input->send(headset_input_, EV_SW, SW_MICROPHONE_INSERT, mic);
        input->send(headset_input_, EV_SYN, SYN_REPORT, 0);
        return true;
    }

    std::mutex lock_;
    std::string root_;
    int state_ = 1;
    int headset_input_ = -1;
};

}  // namespace

std::unique_ptr<Device> make_headset_device() {
    return std::make_unique<HeadsetDevice>();
}

}  // namespace phonesim
