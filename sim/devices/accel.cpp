// The acceleration sensor /dev/mxc622x: a node of the phone root whose three requests
// the shim hands here (switch on or off, the 32-byte self-description, one reading of
// three 32-bit ints). Each read request takes the next reading of the profile's
// sequence, repeating the last one; every open starts the sequence again. `accel X Y
// Z` holds one reading from then on, `accel` prints the sensor's state.
//
// Profile key:
//   "accel": {"node": "present" | "absent" | "open-fails",
//             "info": TEXT (the self-description, at most 32 bytes; 32 leave no NUL),
//             "readings": [[X, Y, Z], ...],
//             "enable": "works" | "fails",
//             "read": "works" | "fails" | "garbage"}
//   Missing fields take the healthy defaults below. "garbage" answers every read with
//   values far outside what a sensor at rest gives.
#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/cli/commands.h"
#include "common/abi_checks.h"
#include "devices/devices.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kNode = "/dev/mxc622x";
constexpr size_t kInfoSize = 32;

// The driver's requests: enable takes one int, the self-description is 32 bytes. The
// read request's number claims one int written; the driver fills three.
constexpr unsigned long kEnable = _IOW('M', 0x02, int32_t);
// The array type puts its size into the request number: 32 is the 0x20 in 0x80204DFF. Changing
// kInfoSize therefore changes the request itself, not just the buffer.
constexpr unsigned long kInfo = _IOR('M', 0xFF, char[kInfoSize]);
constexpr unsigned long kRead = 0x40044D06;
// The size field in kRead says 4 bytes, but a reading is three 32-bit ints, 12 bytes.
// legacy_ioctls() declares this real size, and ioctl() checks the buffer against it.
constexpr uint32_t kReadSize = 3 * sizeof(int32_t);
PHONE_IOCTL_NUMBER(kEnable, 0x40044D02);
PHONE_IOCTL_NUMBER(kInfo, 0x80204DFF);

using Reading = std::array<int32_t, 3>;

// The profile's choices after parsing; the initial values are the healthy sensor that a profile
// without "accel" gets.
struct Settings {
    std::string node = "present";
    std::string info = "vlmr-accel 3-axis 1g=1024";
    std::vector<Reading> readings = {{12, -9, 1018}, {10, -7, 1021}, {13, -8, 1019}};
    bool enable_fails = false;
    std::string read = "works";
};

// Returns false so that a caller can set the message and give up in one return statement.
bool fail(std::string* error, const std::string& message) {
    *error = "\"accel\": " + message;
    return false;
}

bool one_of(const std::string& v, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed)
        if (v == a) return true;
    return false;
}

// Overwrites only the fields the profile gives, so *s must come in holding the defaults. A null
// "accel" counts as a missing one. On failure *s may be half filled, which is why populate()
// parses into a local copy.
bool parse(const nlohmann::json& doc, Settings* s, std::string* error) {
    if (!doc.contains("accel") || doc["accel"].is_null()) return true;
    const nlohmann::json& a = doc["accel"];
    if (!a.is_object()) return fail(error, "must be an object");
    // A missing key is a success that leaves *out at its default; a key that is present but no
    // string, null included, is an error.
    auto text = [&](const char* key, std::string* out) {
        if (!a.contains(key)) return true;
        if (!a[key].is_string()) return fail(error, std::string("\"") + key + "\" must be a text");
        *out = a[key].get<std::string>();
        return true;
    };
    std::string enable = "works";
    if (!text("node", &s->node) || !text("info", &s->info) || !text("enable", &enable) ||
        !text("read", &s->read))
        return false;
    if (!one_of(s->node, {"present", "absent", "open-fails"}))
        return fail(error, "\"node\" must be present, absent or open-fails");
    if (!one_of(enable, {"works", "fails"}))
        return fail(error, "\"enable\" must be works or fails");
    if (!one_of(s->read, {"works", "fails", "garbage"}))
        return fail(error, "\"read\" must be works, fails or garbage");
    // ioctl() copies the whole text into a 32-byte buffer without checking again, so this limit is
    // what keeps that copy in bounds.
    if (s->info.size() > kInfoSize) return fail(error, "\"info\" holds at most 32 bytes");
    s->enable_fails = enable == "fails";
    if (a.contains("readings")) {
        const nlohmann::json& r = a["readings"];
        // An empty list is refused because the reads fall back to the last element, at
        // readings_.size() - 1, which needs at least one.
        if (!r.is_array() || r.empty())
            return fail(error, "\"readings\" must be a list of [X, Y, Z]");
        // The profile's list replaces the default readings rather than adding to them.
        s->readings.clear();
        for (const nlohmann::json& one : r) {
            if (!one.is_array() || one.size() != 3) return fail(error, "a reading is [X, Y, Z]");
            Reading v;
            for (size_t i = 0; i < 3; ++i) {
                if (!one[i].is_number_integer() || one[i].get<long long>() < INT32_MIN ||
                    one[i].get<long long>() > INT32_MAX)
                    return fail(error, "a reading's values are 32-bit integers");
                v[i] = static_cast<int32_t>(one[i].get<long long>());
            }
            s->readings.push_back(v);
        }
    }
    return true;
}

// One device-wide state serves the shim's requests and the `accel` command alike. populate()
// resets it from the profile, open() rewinds the sequence, ioctl() steps through it, and command()
// shows it or replaces it with a single held reading.
class Accel final : public Device {
  public:
    const char* name() const override { return "accel"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        Settings s;
        // Parsing comes before any member is touched, so a bad profile leaves the earlier state as
        // it was.
        if (!parse(ctx.profile->raw, &s, error)) return false;
        std::lock_guard<std::mutex> guard(mu_);
        settings_ = s;
        // The live list is a copy, so a reading held by the command lasts until the next
        // populate() and never alters settings_.
        readings_ = s.readings;
        next_ = 0;
        enabled_ = false;
        reads_ = 0;
        // The node is a placeholder whose opens and requests the shim hands here.
        if (s.node == "absent") {
            remove_root_file(ctx.root, kNode);
            return true;
        }
        return write_root_file(ctx.root, kNode, "", false, error);
    }

    std::vector<Route> routes() const override {
        std::lock_guard<std::mutex> guard(mu_);
        // An absent node has no route; "open-fails" keeps both file and route, since open() has to
        // be reached to give its EIO.
        if (settings_.node == "absent") return {};
        return {{kNode, RouteMode::File}};
    }
    std::vector<std::string> own_files() const override { return {"dev/mxc622x"}; }
    std::vector<LegacyIoctl> legacy_ioctls() const override {
        return {{kRead, kReadSize, _IOC_READ}};
    }

    void program_starting() override {
        std::lock_guard<std::mutex> guard(mu_);
        // Only the switch goes back to off here. A held reading and the read count carry over to
        // the next program, and open() takes care of the position.
        enabled_ = false;
    }

    int open(OpenFile& file) override {
        (void)file;
        std::lock_guard<std::mutex> guard(mu_);
        if (settings_.node == "open-fails") return EIO;
        // The position belongs to the device, not to the OpenFile, so a new open also rewinds the
        // sequence for descriptors opened earlier. An open refused above leaves it alone.
        next_ = 0;
        return 0;
    }

    IoctlResult ioctl(OpenFile& file, IoctlCall& call) override {
        (void)file;
        std::lock_guard<std::mutex> guard(mu_);
        switch (call.request) {
            case kEnable: {
                if (call.data.size() < sizeof(int32_t)) return IoctlResult::fail(EFAULT);
                // A refused switch leaves enabled_ unchanged. The flag is only shown by the
                // command; kRead answers whether the sensor is on or off.
                if (settings_.enable_fails) return IoctlResult::fail(EIO);
                int32_t on;
                memcpy(&on, call.data.data(), sizeof on);
                enabled_ = on != 0;
                return IoctlResult::ok();
            }
            case kInfo: {
                if (call.data.size() < kInfoSize) return IoctlResult::fail(EFAULT);
                // Zeroing first pads a shorter text: the default has 25 bytes, so 7 zero bytes
                // follow it.
                memset(call.data.data(), 0, kInfoSize);
                memcpy(call.data.data(), settings_.info.data(), settings_.info.size());
                return IoctlResult::ok();
            }
            case kRead: {
                if (call.data.size() < kReadSize) return IoctlResult::fail(EFAULT);
                // Counted before the failure check, so reads answered with EIO count too; those
                // with too short a buffer do not.
                ++reads_;
                if (settings_.read == "fails") return IoctlResult::fail(EIO);
                Reading v;
                if (settings_.read == "garbage") {
                    // Different every time and in no band of a sensor at rest.
                    const int32_t n = static_cast<int32_t>(reads_);
                    // The first read after boot (n = 1) gives 30007, -21003, 4011. This branch
                    // ignores readings_, so a held reading does not show, and next_ stays put.
                    v = {{30000 + 7 * n, -21000 - 3 * n, 4000 + 11 * n}};
                } else {
                    // next_ stops at size(), and the index then falls back to the last element.
                    // With the three defaults, reads one to three move next_ from 0 to 3, and the
                    // fourth repeats 13, -8, 1019.
                    v = readings_[next_ < readings_.size() ? next_ : readings_.size() - 1];
                    if (next_ < readings_.size()) ++next_;
                }
                memcpy(call.data.data(), v.data(), kReadSize);
                return IoctlResult::ok();
            }
            default:
                return IoctlResult::fail(ENOTTY);
        }
    }

    std::vector<std::string> profile_keys() const override {
        return {"accel.node", "accel.info", "accel.readings", "accel.enable", "accel.read"};
    }
    void profile_rules(ProfileRules& rules) const override {
        // The qualification is needed: inside this unnamed namespace a plain one_of finds the bool
        // helper above, not the rule maker.
        rules.add("accel.node", phonesim::one_of({"present", "absent", "open-fails"}));
        rules.add("accel.info", text_value(kInfoSize));
        rules.add("accel.readings",
                  list_of(list_of(whole_number(INT32_MIN, INT32_MAX), 3, 3), 4096, 1));
        rules.add("accel.enable", phonesim::one_of({"works", "fails"}));
        rules.add("accel.read", phonesim::one_of({"works", "fails", "garbage"}));
    }
    void add_commands(CommandTable& table) override {
        table.add({"accel", "[X Y Z]",
                   "hold the acceleration sensor at one reading; alone: its state", 0, 3,
                   [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       return command(ctx, args);
                   }});
    }

  private:
    bool command(CommandContext& ctx, const std::vector<std::string>& args) {
        std::lock_guard<std::mutex> guard(mu_);
        if (args.empty()) {
            // Shows the reading that the next working read would return, without using it up.
            // Straight after boot the defaults print "reading 12 -9 1018, off, 0 reads".
            const Reading& v = readings_[next_ < readings_.size() ? next_ : readings_.size() - 1];
            char line[128];
            snprintf(line, sizeof line, "reading %d %d %d, %s, %lu reads\n", v[0], v[1], v[2],
                     enabled_ ? "on" : "off", reads_);
            ctx.out += line;
            return true;
        }
        // The table admits zero to three arguments, so one or two still have to be turned away
        // here.
        if (args.size() != 3) return ctx.fail("accel takes X Y Z, or nothing");
        Reading v;
        for (size_t i = 0; i < 3; ++i)
            if (!parse_int_arg(args[i], &v[i])) return ctx.fail("accel: X Y Z are integers");
        // Reached only once all three values have parsed, so a bad argument keeps the old
        // sequence. With a single element, each working read repeats it, even after a new open.
        readings_ = {v};
        next_ = 0;
        return true;
    }

    // Guards all the fields below; mutable because routes() is const and still has to lock.
    mutable std::mutex mu_;
    Settings settings_;
    std::vector<Reading> readings_;
    // Index of the next reading, from 0 to readings_.size(); the upper end means the sequence is
    // used up and its last reading repeats.
    size_t next_ = 0;
    bool enabled_ = false;
    unsigned long reads_ = 0;
};

}  // namespace

std::unique_ptr<Device> make_accel_device() {
    return std::make_unique<Accel>();
}

}  // namespace phonesim
