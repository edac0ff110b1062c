// The phone's sysfs attributes: short text files under /sys that the program and the
// phone's shell read and write (backlight, LEDs, vibrator, and the later attributes).
// Each attribute of the profile is a file of the phone root holding its text, and the
// shim hands every open of it to this device, so that it behaves as a sysfs attribute
// does: an open for reading reads the text as it is then, to its end; every write is
// one store that replaces the text whole (no truncation needed, no tail of a longer old
// value left over); no store is missed or merged with the next. The stores are kept in
// order, with their time, in the attribute's write history: `writes PATH` prints it,
// `wait-write PATH REGEX [SECONDS]` waits for one. A store becomes the root file's text;
// what phone-sim writes there itself (`set`) is what the phone reads next, without a
// history entry.
//
// Profile key:
//   "sysfs": {PATH: TEXT | {"text": TEXT, "unreadable": true, "readonly": true} | null, ...}
//     PATH is the attribute's phone path ("/sys/class/..."), TEXT its contents at
//     power-on (sysfs does not outlive a power-off, so every boot starts from here).
//     An unreadable attribute opens, but reads nothing; so does an open for writing
//     only. A read-only attribute (one whose driver takes no store) refuses every open
//     for writing with EACCES, as the kernel does. A path given null (in a profile
//     built on another) is absent: its open fails as on a kernel without that driver.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "access/cli/commands.h"
#include "host/device_server.h"
#include "host/pattern.h"
#include "devices/devices.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultWait = 5;
constexpr size_t kPageSize = 4096;  // a store is at most a page, as the kernel hands it over

struct Store {
    double seconds;  // since the phone was powered on
    std::string text;
};

struct Attribute {
    std::string path;  // absolute phone path
    bool unreadable = false;
    bool readonly = false;
    std::vector<Store> writes;
};

// A stored text as one printable word: line feeds and other control bytes escaped.
std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool fail(std::string* error, const std::string& message) {
    *error = "\"sysfs\": " + message;
    return false;
}

class Sysfs final : public Device {
public:
    const char* name() const override { return "sysfs"; }

    bool populate(const DeviceContext& ctx, std::string* error) override;
    bool start(const DeviceContext& ctx, std::string*) override {
        server_ = ctx.server;
        return true;
    }
    void stop() override { server_ = nullptr; }

    std::vector<Route> routes() const override {
        std::lock_guard<std::mutex> guard(mu_);
        std::vector<Route> routes;
        for (const Attribute& a : attrs_) routes.push_back({a.path, RouteMode::Stream, true});
        return routes;
    }

    int open(OpenFile& file) override {
        std::lock_guard<std::mutex> guard(mu_);
        if (attrs_[file.route].readonly && (file.flags & O_ACCMODE) != O_RDONLY) return EACCES;
        return 0;
    }

    void opened(OpenFile& file) override {
        if (!server_) return;
        // Every open that may read gets the text; what a writer leaves unread is
        // dropped when it closes, after the device server has taken its store.
        if ((file.flags & O_ACCMODE) != O_WRONLY) {
            std::string text;
            bool readable;
            {
                std::lock_guard<std::mutex> guard(mu_);
                readable = !attrs_[file.route].unreadable;
            }
            if (readable && read_root(file.path, &text) && !text.empty())
                server_->send(file.id, text.data(), text.size());
        }
        // What there is to read has been sent; the program's writes still come in.
        server_->end_output(file.id);
    }

    void write(OpenFile& file, const void* data, size_t size) override {
        std::string text(static_cast<const char*>(data), size < kPageSize ? size : kPageSize);
        std::lock_guard<std::mutex> guard(mu_);
        attrs_[file.route].writes.push_back(
            {std::chrono::duration<double>(Clock::now() - boot_).count(), text});
        changed_.notify_all();
        std::string error;
        write_root_file(root_, file.path, text, false, &error);
    }

    std::vector<std::string> profile_keys() const override {
        return {"sysfs.*"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("sysfs.*", either({text_value(65536),
                                     object_of({{"text", text_value(65536)},
                                                {"unreadable", boolean_value()},
                                                {"readonly", boolean_value()}})},
                                    "a text, {\"text\": TEXT} with unreadable or readonly, or null"));
    }
    void add_commands(CommandTable& table) override {
        table.add({"writes", "PATH",
                   "print the phone's stores into a sysfs attribute, in order: SECONDS TEXT", 1,
                   1, [this](CommandContext& ctx, const std::vector<std::string>& a) {
                       return print_writes(ctx, a[0]);
                   }});
        table.add({"wait-write", "PATH REGEX [SECONDS]",
                   "wait for a store into a sysfs attribute matching REGEX (default 5 s)", 2, 3,
                   [this](CommandContext& ctx, const std::vector<std::string>& a) {
                       return wait_write(ctx, a);
                   }});
    }

private:
    bool read_root(const std::string& path, std::string* text) {
        std::string error;
        int fd = open_in_root(root_, path, O_RDONLY, &error);
        if (fd < 0) return false;
        char buf[kPageSize];
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n < 0) return false;
        text->assign(buf, static_cast<size_t>(n));
        return true;
    }

    const Attribute* find_locked(const std::string& path) const {
        for (const Attribute& a : attrs_)
            if (a.path == path) return &a;
        return nullptr;
    }

    bool print_writes(CommandContext& ctx, const std::string& path) {
        // A store that a process made before the command may still be on its way here
        // (each comes on its own connection's thread): it is shown too, as a kernel has
        // it once the write has returned.
        if (DeviceServer* server = server_) server->wait_for_writes(this);
        std::lock_guard<std::mutex> guard(mu_);
        const Attribute* a = find_locked(path);
        if (!a) return ctx.fail("writes: the phone has no sysfs attribute " + path);
        for (const Store& s : a->writes) {
            char stamp[32];
            snprintf(stamp, sizeof stamp, "%.3f ", s.seconds);
            ctx.out += stamp + escaped(s.text) + "\n";
        }
        return true;
    }

    bool wait_write(CommandContext& ctx, const std::vector<std::string>& a) {
        double seconds = kDefaultWait;
        if (a.size() == 3 && !parse_seconds_arg(a[2], &seconds))
            return ctx.fail("usage: wait-write PATH REGEX [SECONDS]");
        std::regex pattern;
        std::string error;
        if (!compile_pattern(a[1], &pattern, &error)) return ctx.fail(error);
        const Clock::time_point deadline =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::unique_lock<std::mutex> lock(mu_);
        const Attribute* attr = find_locked(a[0]);
        if (!attr) return ctx.fail("wait-write: the phone has no sysfs attribute " + a[0]);
        for (size_t seen = 0;;) {
            for (; seen < attr->writes.size(); ++seen)
                if (std::regex_search(attr->writes[seen].text, pattern)) return true;
            if (Clock::now() >= deadline || ctx.interrupted())
                return ctx.fail("no store into " + a[0] + " matched \"" + a[1] + "\"");
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

    mutable std::mutex mu_;  // guards the attributes and their histories
    std::condition_variable changed_;
    std::string root_;
    Clock::time_point boot_ = Clock::now();
    std::vector<Attribute> attrs_;  // fixed from populate on: routes index into it
    DeviceServer* server_ = nullptr;
};

bool Sysfs::populate(const DeviceContext& ctx, std::string* error) {
    std::vector<Attribute> attrs;
    const nlohmann::json& doc = ctx.profile->raw;
    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& map = doc.contains("sysfs") && !doc["sysfs"].is_null() ? doc["sysfs"] : none;
    if (!map.is_object()) return fail(error, "must be an object of attribute paths");
    for (auto it = map.begin(); it != map.end(); ++it) {
        const std::string& path = it.key();
        if (path.compare(0, 5, "/sys/") != 0 || !valid_root_path(path) || path.back() == '/' ||
            path.find_first_of(" \t\n") != std::string::npos)
            return fail(error, "\"" + path + "\" is no file path under /sys");
        if (it->is_null()) {
            remove_root_file(ctx.root, path);  // a kept root may hold it from another profile
            continue;
        }
        Attribute a;
        a.path = path;
        std::string text;
        if (it->is_string()) {
            text = it->get<std::string>();
        } else if (it->is_object() && it->contains("text") && (*it)["text"].is_string()) {
            text = (*it)["text"].get<std::string>();
            for (const auto& [flag, member] : {std::make_pair("unreadable", &a.unreadable),
                                               std::make_pair("readonly", &a.readonly)}) {
                if (!it->contains(flag)) continue;
                if (!(*it)[flag].is_boolean())
                    return fail(error, "\"" + path + "\": \"" + flag + "\" must be true or false");
                *member = (*it)[flag].get<bool>();
            }
        } else {
            return fail(error, "\"" + path + "\" must be a text, {\"text\": TEXT} or null");
        }
        if (!write_root_file(ctx.root, path, text, false, error)) return false;
        attrs.push_back(std::move(a));
    }
    std::lock_guard<std::mutex> guard(mu_);
    root_ = ctx.root;
    boot_ = Clock::now();
    attrs_ = std::move(attrs);
    return true;
}

}  // namespace

std::unique_ptr<Device> make_sysfs_device() { return std::make_unique<Sysfs>(); }

}  // namespace phonesim
