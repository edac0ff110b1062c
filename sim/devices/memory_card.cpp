// The memory card. Its files are the directory card at the top of the phone root, so
// they stay from run to run (and across boots of a kept root); its block node
// /dev/block/mmcblk1p1 exists while a card is inserted. The phone's mount tool gives
// /sdcard the card's file system with the card's capacity and faults, unmount takes
// it away (sim/inside/tools/mount.cpp, unmount.cpp); while nothing is mounted, /sdcard is an
// empty read-only directory, as a mount point on the phone's root is.
//
// Profile keys:
//   "sdcard": "ok" (default), "none" (no card), "unmountable" (its file system does
//             not mount), "readonly" (write-protected), "full", "corrupt" (data reads
//             back changed)
//   "sdcard_mb": the card's capacity in megabytes (default 1024)
#include "devices/memory_card.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kStates[] = {"ok", "unmountable", "readonly", "full", "corrupt"};
constexpr long long kMaxMb = 1024LL * 1024;  // a terabyte card

bool known_state(const std::string& s) {
    for (const char* k : kStates)
        if (s == k) return true;
    return false;
}

class MemoryCardDevice : public Device {
  public:
    const char* name() const override { return "memory card"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        std::lock_guard<std::mutex> lock(mu_);
        root_ = ctx.root;
        state_dir_ = ctx.state;
        const nlohmann::json& raw = ctx.profile->raw;
        std::string state = "ok";
        long long mb = kCardDefaultMb;
        if (auto it = raw.find("sdcard"); it != raw.end()) {
            if (!it->is_string() || (*it != "none" && !known_state(it->get<std::string>())))
                return fail(error,
                            "\"sdcard\" must be \"none\", \"ok\", \"unmountable\", "
                            "\"readonly\", \"full\" or \"corrupt\"");
            state = it->get<std::string>();
        }
        if (auto it = raw.find("sdcard_mb"); it != raw.end()) {
            if (!it->is_number_integer() || *it < 1 || *it > kMaxMb)
                return fail(error, "\"sdcard_mb\" must be a whole number of megabytes, 1 or more");
            mb = it->get<long long>();
        }
        inserted_ = state != "none";
        state_ = inserted_ ? state : "ok";
        mb_ = mb;
        if (!make_root_dirs(state_dir_, "card", error) || !make_store(error)) return false;
        return apply(error);
    }

    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        // The card's file system is served through FUSE; the mount point under it is an
        // empty read-only directory, so nothing lands beside the card when no card is mounted.
        args->insert(args->end(), {"--dev-bind-try", "/dev/fuse", "/dev/fuse", "--size", "4096",
                                   "--tmpfs", "/sdcard", "--remount-ro", "/sdcard"});
        // The store's place at the top of the root is out of the phone's reach, so the
        // phone cannot point the bind elsewhere.
        args->insert(args->end(),
                     {"--bind", ctx.root + "/" + kCardStoreInRoot, kCardStore});
    }

    std::vector<std::string> own_files() const override {
        return {std::string(kCardNode).substr(1)};
    }

    std::vector<std::string> profile_keys() const override {
        return {"sdcard", "sdcard_mb"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("sdcard", one_of({"none", "ok", "unmountable", "readonly", "full", "corrupt"}));
        rules.add("sdcard_mb", whole_number(1, kMaxMb));
    }
    void add_commands(CommandTable& table) override {
        table.add({"sdcard", "[insert [MB]|remove|readonly|full|corrupt|unmountable]",
                   "change the memory card (no argument: print its state)", 0, 2,
                   [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       return command(ctx, args);
                   }});
    }

  private:
    std::mutex mu_;
    std::string root_;
    std::string state_dir_;
    bool inserted_ = true;
    long long mb_ = kCardDefaultMb;
    std::string state_ = "ok";

    static bool fail(std::string* error, const std::string& message) {
        if (error) *error = message;
        return false;
    }

    // The state file and the block node as the card is now (mu_ held).
    bool apply(std::string* error) {
        nlohmann::json doc = {{"inserted", inserted_}, {"mb", mb_}, {"state", state_}};
        if (!replace_root_file(state_dir_, kCardStateName, doc.dump() + "\n", error)) return false;
        if (!inserted_) {
            // No /dev/block at all is a phone without the card's node too.
            if (!remove_root_file(root_, kCardNode) && errno != ENOENT)
                return fail(error,
                            std::string("cannot remove ") + kCardNode + ": " + strerror(errno));
            return true;
        }
        int fd = open_in_root(root_, kCardNode, O_RDWR | O_CREAT, error);
        if (fd < 0) return false;
        // As big as the card, without taking the host's disk.
        bool sized = ftruncate(fd, static_cast<off_t>(mb_) * 1024 * 1024) == 0;
        int err = errno;
        fchmod(fd, 0666);
        ::close(fd);
        if (!sized)
            return fail(error, std::string("cannot size ") + kCardNode + ": " + strerror(err));
        return true;
    }

    // The card's files: made once, and moved from where a root of an older phone-sim
    // kept them (dev/.phonesim/card, where the phone could reach them).
    bool make_store(std::string* error) {
        std::string ignored;
        const int have = open_in_root(root_, kCardStoreInRoot, O_RDONLY | O_DIRECTORY, &ignored);
        if (have >= 0) {
            ::close(have);
            return true;
        }
        const int dev = open_in_root(root_, "dev/.phonesim", O_RDONLY | O_DIRECTORY, &ignored);
        const int top = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dev >= 0 && top >= 0) renameat(dev, "card", top, kCardStoreInRoot);
        if (dev >= 0) ::close(dev);
        if (top >= 0) ::close(top);
        // What was moved may be anything the phone left there: only a directory stays.
        const int moved = open_in_root(root_, kCardStoreInRoot, O_RDONLY | O_DIRECTORY, &ignored);
        if (moved >= 0) {
            ::close(moved);
            return true;
        }
        remove_root_file(root_, kCardStoreInRoot);
        return make_root_dirs(root_, kCardStoreInRoot, error);
    }

    std::string describe() const {
        if (!inserted_) return "no card\n";
        return "inserted " + std::to_string(mb_) + " MB " + state_ + "\n";
    }

    bool command(CommandContext& ctx, const std::vector<std::string>& args) {
        std::lock_guard<std::mutex> lock(mu_);
        if (root_.empty()) return ctx.fail("sdcard: the phone has not been powered on");
        if (args.empty()) {
            ctx.out += describe();
            return true;
        }
        const std::string& what = args[0];
        if (what == "insert") {
            long long mb = mb_;
            int value = 0;
            if (args.size() == 2) {
                if (!parse_int_arg(args[1], &value) || value < 1)
                    return ctx.fail("sdcard insert: MB must be 1 or more");
                mb = value;
            }
            inserted_ = true;
            mb_ = mb;
            state_ = "ok";
        } else if (what == "remove" && args.size() == 1) {
            inserted_ = false;
            state_ = "ok";
        } else if (known_state(what) && what != "ok" && args.size() == 1) {
            inserted_ = true;
            state_ = what;
        } else {
            return ctx.fail(
                "sdcard: expected insert [MB], remove, readonly, full, corrupt or unmountable");
        }
        std::string error;
        if (!apply(&error)) return ctx.fail("sdcard: " + error);
        ctx.out += describe();
        return true;
    }
};

}  // namespace

std::unique_ptr<Device> make_memory_card_device() {
    return std::make_unique<MemoryCardDevice>();
}

}  // namespace phonesim
