// The console /dev/tty0: a plain file; KDSETMODE and KDGETMODE are answered here and
// the mode the program set is kept.
//
// Profile keys: has_tty0, kdsetmode_fails.
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <string.h>

#include <atomic>

#include "devices/devices.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char TTY_FILE[] = "dev/tty0";

class Console final : public ConsoleDevice {
public:
    const char* name() const override { return "console"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        fails_ = ctx.profile->kdsetmode_fails;
        if (!ctx.profile->has_tty0) {
            remove_root_file(ctx.root, TTY_FILE);
            return true;
        }
        return write_root_file(ctx.root, TTY_FILE, "", true, error);
    }
    // Runs at boot and at every restart, so a mode left by an earlier run is not reported for the
    // new one.
    void program_starting() override { mode_ = -1; }

    std::vector<Route> routes() const override { return {{"/dev/tty0", RouteMode::File}}; }
    std::vector<LegacyIoctl> legacy_ioctls() const override {
        // KDSETMODE's argument is a plain number and arrives in call.value; KDGETMODE's is an int
        // that ioctl() fills in call.data.
        return {{KDSETMODE, 0, _IOC_NONE}, {KDGETMODE, sizeof(int), _IOC_READ}};
    }
    std::vector<std::string> own_files() const override { return {TTY_FILE}; }

    IoctlResult ioctl(OpenFile&, IoctlCall& call) override {
        if (call.request == KDSETMODE) {
            // Only setting fails under this key: mode_ stays as it was and KDGETMODE still
            // answers.
            if (fails_) return IoctlResult::fail(EPERM);
            uint64_t mode = call.value;
            // Compared at 64 bits, before the cast to int, so 0x100000000 gets EINVAL instead of
            // being cut down to KD_TEXT (0).
            if (mode != KD_TEXT && mode != KD_GRAPHICS && mode != KD_TEXT0 && mode != KD_TEXT1)
                return IoctlResult::fail(EINVAL);
            mode_ = static_cast<int>(mode);
            return IoctlResult::ok();
        }
        if (call.request == KDGETMODE) {
            if (call.data.size() < sizeof(int)) return IoctlResult::fail(EFAULT);
            // Before any KDSETMODE the program reads KD_TEXT, while kd_mode() still returns -1,
            // which tells "never set" from "set to text".
            int mode = mode_ < 0 ? KD_TEXT : mode_.load();
            memcpy(call.data.data(), &mode, sizeof mode);
            return IoctlResult::ok();
        }
        return IoctlResult::passed();
    }

    int kd_mode() const override { return mode_; }

private:
    bool fails_ = false;
    // Atomic because ioctl() stores it on a connection's thread while kd_mode() may read it from
    // another.
    std::atomic<int> mode_{-1};
};

}  // namespace

std::unique_ptr<ConsoleDevice> make_console_device() { return std::make_unique<Console>(); }

}  // namespace phonesim
