// The kernel's wake locks: /sys/power/wake_lock takes the lock whose name is written
// to it, /sys/power/wake_unlock drops it. Every write is kept, in order.
//
// The two files are named pipes in the phone root that this device reads while the
// phone runs, so each write the program makes arrives as one message (the preload
// shim routes only paths under /dev). A write reaches the device within
// milliseconds; two writes to the same file in quicker succession than that may be
// read as one name.
//
// No profile keys. Command: wake-locks (the locks held, then every lock and unlock).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "devices/devices.h"
#include "sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kFiles[2] = {"sys/power/wake_lock", "sys/power/wake_unlock"};

class WakeLockDevice : public Device {
  public:
    ~WakeLockDevice() override { stop(); }
    const char* name() const override { return "wake-lock"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        const std::string dir = ctx.root + "/sys/power";
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot create " + dir + ": " + strerror(errno);
            return false;
        }
        for (const char* f : kFiles) {
            const std::string path = ctx.root + "/" + f;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) continue;
            remove_root_file(ctx.root, f);
            if (mkfifo(path.c_str(), 0666) != 0) {
                *error = "cannot make " + std::string(f) + ": " + strerror(errno);
                return false;
            }
        }
        return true;
    }

    bool start(const DeviceContext& ctx, std::string* error) override {
        stop();
        for (int i = 0; i < 2; ++i) {
            // Opened for reading and writing, so the pipe never reads as ended between
            // the program's writes.
            fds_[i] = ::open((ctx.root + "/" + kFiles[i]).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fds_[i] < 0) {
                *error = std::string("cannot open ") + kFiles[i] + ": " + strerror(errno);
                stop();
                return false;
            }
        }
        if (pipe2(wake_, O_CLOEXEC) != 0) {
            *error = std::string("cannot make a pipe: ") + strerror(errno);
            stop();
            return false;
        }
        reader_ = std::thread([this] { read_writes(); });
        return true;
    }

    void stop() override {
        if (reader_.joinable()) {
            char byte = 0;
            ssize_t unused = ::write(wake_[1], &byte, 1);
            (void)unused;
            reader_.join();
        }
        for (int* fd : {&fds_[0], &fds_[1], &wake_[0], &wake_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    void program_starting() override {
        // Locks die with the process that held them.
        std::lock_guard<std::mutex> guard(lock_);
        held_.clear();
    }

    std::vector<std::string> own_files() const override { return {kFiles[0], kFiles[1]}; }

    void add_commands(CommandTable& table) override {
        table.add({"wake-locks", "", "the wake locks held, then every lock and unlock in order", 0,
                   0, [this](CommandContext& ctx, const std::vector<std::string>&) {
                       std::lock_guard<std::mutex> guard(lock_);
                       ctx.out += "held:";
                       for (const std::string& n : held_) ctx.out += " " + n;
                       ctx.out += "\n";
                       for (const std::string& h : history_) ctx.out += h + "\n";
                       return true;
                   }});
    }

  private:
    void read_writes() {
        for (;;) {
            pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[2].revents) return;
            // A lock comes before the unlock that follows it when both are waiting.
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                char buf[256];
                ssize_t n = ::read(fds_[i], buf, sizeof buf);
                if (n > 0) record(i == 0, std::string(buf, static_cast<size_t>(n)));
            }
        }
    }

    void record(bool take, std::string name) {
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        std::lock_guard<std::mutex> guard(lock_);
        history_.push_back(std::string(take ? "lock " : "unlock ") + name);
        auto it = std::find(held_.begin(), held_.end(), name);
        if (take && it == held_.end()) held_.push_back(name);
        if (!take && it != held_.end()) held_.erase(it);
    }

    int fds_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> held_;
    std::vector<std::string> history_;
};

}  // namespace

std::unique_ptr<Device> make_wake_lock_device() {
    return std::make_unique<WakeLockDevice>();
}

}  // namespace phonesim
