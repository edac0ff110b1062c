// The power-off call: the phone powers off (the calling process ends) unless the
// profile refuses it. The call never reaches the kernel of the machine we run on.
//
// Profile keys: reboot_refused (the call fails with EPERM).
#include <linux/reboot.h>

#include <atomic>

#include "devices/devices.h"

namespace phonesim {

namespace {

class Power final : public PowerDevice {
public:
    const char* name() const override { return "power"; }
    bool populate(const DeviceContext& ctx, std::string*) override {
        refused_ = ctx.profile->reboot_refused;
        return true;
    }
    void program_starting() override {
        powered_off_ = false;
        cmd_ = 0;
    }
    std::vector<std::string> calls() const override { return {"reboot"}; }

    IoctlResult call(const std::string& name, IoctlCall& call) override {
        if (name != "reboot") return IoctlResult::fail(ENOSYS);
        unsigned cmd = static_cast<unsigned>(call.value);
        cmd_ = static_cast<int>(cmd);
        // Ctrl-Alt-Del handling changes nothing we emulate.
        if (cmd == LINUX_REBOOT_CMD_CAD_ON || cmd == LINUX_REBOOT_CMD_CAD_OFF)
            return IoctlResult::ok();
        if (refused_) return IoctlResult::fail(EPERM);
        powered_off_ = true;
        IoctlResult r = IoctlResult::ok();
        r.end_process = true;
        return r;
    }

    bool powered_off() const override { return powered_off_; }
    int reboot_cmd() const override { return cmd_; }

private:
    bool refused_ = false;
    std::atomic<bool> powered_off_{false};
    std::atomic<int> cmd_{0};
};

}  // namespace

std::unique_ptr<PowerDevice> make_power_device() { return std::make_unique<Power>(); }

}  // namespace phonesim
