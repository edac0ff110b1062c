// One emulated device of the phone. A device says what it adds to the phone root,
// what it adds to the sandbox, what it starts and stops with the phone, which paths
// of the phone the preload shim hands it (with their opens, ioctls, writes and
// closes), which system calls it answers and which commands it offers.
//
// The phone is the list of its devices (devices.h). Every call below may come from
// any thread: the device server calls the open, ioctl, write and close hooks on the
// thread of the connection they came in on, the commands run on the caller's thread.
// A device guards its own state.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "host/profile.h"
#include "host/profile_rules.h"

namespace phonesim {

class CommandTable;
class DeviceServer;

// What a device sees of the phone it belongs to.
struct DeviceContext {
    std::string root;               // the phone root on the host
    // phone-sim's own state directory on the host, outside the phone root: the phone's
    // /dev/.phonesim, bound read-only but for the files a device binds writable itself.
    std::string state;
    const Profile* profile = nullptr;
    bool fresh = false;             // the root was created for this boot
    DeviceServer* server = nullptr;  // set from start() on
};

// How the shim hands a path of the phone to its device.
enum class RouteMode : uint8_t {
    // The program opens the real file of the phone root (it may map it); its ioctls
    // go to the device, which may pass them on to the file.
    File,
    // The open becomes a connection of its own: what the device sends is what the
    // program reads (one message a read), what the program writes reaches write().
    Stream,
};

struct Route {
    std::string path;  // absolute, as the program names it ("/dev/graphics/fb0")
    RouteMode mode = RouteMode::File;
    // A Stream route whose writes are stores that a later open reads back (a sysfs
    // attribute): an open waits until what was written before it has been stored.
    bool stores = false;
    // A Stream route whose writes the device takes in batches, a moment after they come
    // (a log): a burst of writes wakes the device's side once, not at every write, as a
    // kernel's log buffer takes records without running its reader.
    bool batched = false;
    // A batched route whose writers' opens are pipes that carry text lines: a write
    // costs the writer what a write to a kernel's log device costs, a copy into a
    // buffer, and the device is given whole lines as they come.
    bool piped_lines = false;
};

// A request whose number does not encode its argument (the old framebuffer and
// console ioctls). dir is _IOC_READ (the device fills the argument), _IOC_WRITE (the
// device reads it), both, or _IOC_NONE for a plain value argument.
struct LegacyIoctl {
    unsigned long request;
    uint32_t size;
    uint32_t dir;
};

// One open of a routed path by a process of the phone.
struct OpenFile {
    uint32_t id = 0;      // unique for the life of the device server
    size_t route = 0;     // index into the device's routes()
    std::string path;     // as routed
    int flags = 0;        // the open's flags, numbered as in this build whatever the opener's
    pid_t pid = 0;        // the process that opened it (in the phone's PID namespace)
};

// An ioctl as the device sees it. For requests with an argument, data holds its
// bytes: filled from the program for the write direction, returned to it for the
// read direction (resize it no further than it came). value is the argument itself
// for requests without one.
struct IoctlCall {
    unsigned long request = 0;
    uint64_t value = 0;
    std::vector<uint8_t> data;
};

struct IoctlResult {
    int result = -1;      // the ioctl's return value
    int error = ENOTTY;   // errno when result is -1
    bool pass = false;    // not the device's: the real ioctl runs (File routes only)
    bool end_process = false;  // the calling process ends now (the power-off call)
    // Work of the device's that the caller need not wait for: it runs once the answer
    // has been sent, before the next request of the same thread is taken.
    std::function<void()> after;

    static IoctlResult ok(int result = 0) { return {result, 0, false, false, {}}; }
    static IoctlResult fail(int error) { return {-1, error, false, false, {}}; }
    static IoctlResult passed() { return {0, 0, true, false, {}}; }
};

class Device {
public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;

    // At every boot (power-on), before the device server starts: the device's files
    // in the phone root, as its profile keys say. A kept root keeps what the program
    // wrote unless the device says otherwise.
    virtual bool populate(const DeviceContext& ctx, std::string* error) {
        (void)ctx;
        (void)error;
        return true;
    }
    // Extra bubblewrap arguments (binds of pseudo-terminals, say).
    virtual void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) {
        (void)ctx;
        (void)args;
    }
    // With the phone, once its device server runs; stop() undoes it.
    virtual bool start(const DeviceContext& ctx, std::string* error) {
        (void)ctx;
        (void)error;
        return true;
    }
    virtual void stop() {}
    // Each time the program is started, at boot and at restart: per-run state goes.
    virtual void program_starting() {}

    // Paths the shim hands this device, and the legacy requests among its ioctls.
    virtual std::vector<Route> routes() const { return {}; }
    virtual std::vector<LegacyIoctl> legacy_ioctls() const { return {}; }
    // Directories of the phone that its sandbox cannot hold (under the fresh /proc,
    // where nothing can be added): the shim takes opens, readlinks and stats of paths
    // under them from the copy at overlay<DIR> of the state directory, which the
    // device keeps.
    virtual std::vector<std::string> overlays() const { return {}; }
    // Names of the system calls the device answers ("reboot").
    virtual std::vector<std::string> calls() const { return {}; }

    // Returns 0 to accept the open or the errno it fails with.
    virtual int open(OpenFile& file) {
        (void)file;
        return 0;
    }
    virtual IoctlResult ioctl(OpenFile& file, IoctlCall& call) {
        (void)file;
        (void)call;
        return IoctlResult::fail(ENOTTY);
    }
    // After an accepted open has been registered and answered: from here on the device
    // may send on a Stream route (an attribute's text, say) and end its output.
    virtual void opened(OpenFile& file) { (void)file; }
    // Bytes the program wrote on a Stream route, one write a call.
    virtual void write(OpenFile& file, const void* data, size_t size) {
        (void)file;
        (void)data;
        (void)size;
    }
    virtual void close(OpenFile& file) { (void)file; }
    // A system call named in calls(); call.value holds its argument.
    virtual IoctlResult call(const std::string& name, IoctlCall& call) {
        (void)name;
        (void)call;
        return IoctlResult::fail(ENOSYS);
    }

    // The profile keys the device, its tools and its modules read: "KEY", "SECTION.KEY"
    // for one key of a section, "SECTION.*" for a section of any keys. phone-sim
    // refuses a profile key that no device names.
    virtual std::vector<std::string> profile_keys() const { return {}; }
    // What each of those keys may hold (host/profile_rules.h), checked when the profile
    // loads: a device may then read its values as the rules give them.
    virtual void profile_rules(ProfileRules& rules) const { (void)rules; }
    // Phone-root paths that belong to the emulated phone itself: `set` refuses them.
    virtual std::vector<std::string> own_files() const { return {}; }
    // The commands the device offers at the prompt, in scripts, to scenarios and to
    // the web page.
    virtual void add_commands(CommandTable& table) { (void)table; }
};

}  // namespace phonesim
