// The kernel's wake locks: /sys/power/wake_lock takes the lock whose name is written
// to it, /sys/power/wake_unlock drops it. Every write is kept, in order.
//
// No profile keys. Command: wake-locks (the locks held, then every take and drop).
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "devices/devices.h"

namespace phonesim {

namespace {

constexpr const char* kLockPath = "/sys/power/wake_lock";
constexpr const char* kUnlockPath = "/sys/power/wake_unlock";

class WakeLockDevice : public Device {
  public:
    const char* name() const override { return "wake-lock"; }

    void program_starting() override {
        // Locks die with the process that held them.
        std::lock_guard<std::mutex> guard(lock_);
        held_.clear();
    }

    std::vector<Route> routes() const override {
        return {{kLockPath, RouteMode::Stream}, {kUnlockPath, RouteMode::Stream}};
    }

    void write(OpenFile& file, const void* data, size_t size) override {
        std::string name(static_cast<const char*>(data), size);
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        const bool take = file.path == kLockPath;
        std::lock_guard<std::mutex> guard(lock_);
        history_.push_back(std::string(take ? "lock " : "unlock ") + name);
        auto it = std::find(held_.begin(), held_.end(), name);
        if (take && it == held_.end()) held_.push_back(name);
        if (!take && it != held_.end()) held_.erase(it);
    }

    void add_commands(CommandTable& table) override {
        table.add({"wake-locks", "", "the wake locks held, then every lock and unlock in order",
                   0, 0, [this](CommandContext& ctx, const std::vector<std::string>&) {
                       std::lock_guard<std::mutex> guard(lock_);
                       ctx.out += "held:";
                       for (const std::string& n : held_) ctx.out += " " + n;
                       ctx.out += "\n";
                       for (const std::string& h : history_) ctx.out += h + "\n";
                       return true;
                   }});
    }

  private:
    std::mutex lock_;
    std::vector<std::string> held_;
    std::vector<std::string> history_;
};

}  // namespace

std::unique_ptr<Device> make_wake_lock_device() { return std::make_unique<WakeLockDevice>(); }

}  // namespace phonesim
