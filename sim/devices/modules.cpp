// The kernel's table of loaded modules, which insmod and rmmod keep (see
// tools/kernel_modules.h). A boot starts with no module loaded.
//
// Profile keys:
//   insmod_fails  names of modules whose initialisation fails (insmod reports
//                 "No such device"); default none.
//   rmmod_fails   names of modules that cannot be removed (rmmod reports EBUSY);
//                 default none.
//
// Command: `modules` prints the loaded modules, one a line, in the order they loaded.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "devices/state_files.h"
#include "host/sandbox.h"
#include "inside/tools/kernel_modules.h"

namespace phonesim {

namespace {

// The list the phone's insmod and rmmod keep in the state directory.
std::vector<LoadedModule> read_list(const std::string& state) {
    std::string text, error;
    if (!read_locked_root_file(state, kLoadedModulesName, &text, &error)) return {};
    return parse_module_list(text);
}

class ModulesDevice : public Device {
  public:
    const char* name() const override { return "modules"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        root_ = ctx.root;
        state_ = ctx.state;
        for (const char* key : {"insmod_fails", "rmmod_fails"}) {
            if (!ctx.profile->raw.value(key, nlohmann::json::array()).is_array()) {
                *error = std::string(key) + " must be a list of module names";
                return false;
            }
        }
        // A kept root still has what the last boot loaded: its nodes go with it.
        for (const LoadedModule& m : read_list(state_)) {
            for (const std::string& node : m.nodes) {
                if (node.compare(0, 5, "/dev/") == 0) remove_root_file(root_, node.substr(1));
            }
        }
        return make_phone_written_file(ctx, kLoadedModulesName, error);
    }

    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        bind_phone_written_file(ctx, kLoadedModulesName, args);
    }

    std::vector<std::string> profile_keys() const override {
        return {"insmod_fails", "rmmod_fails"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("insmod_fails", list_of(text_value(255, true)));
        rules.add("rmmod_fails", list_of(text_value(255, true)));
    }
    void add_commands(CommandTable& table) override {
        table.add({"modules", "", "the kernel modules loaded since boot, one a line", 0, 0,
                   [this](CommandContext& ctx, const std::vector<std::string>&) {
                       for (const LoadedModule& m : read_list(state_)) ctx.out += m.name + "\n";
                       return true;
                   }});
    }

  private:
    std::string root_;
    std::string state_;
};

}  // namespace

std::vector<std::string> loaded_module_names(const std::string& state) {
    std::vector<std::string> names;
    for (const LoadedModule& m : read_list(state)) names.push_back(m.name);
    return names;
}

std::unique_ptr<Device> make_modules_device() {
    return std::make_unique<ModulesDevice>();
}

}  // namespace phonesim
