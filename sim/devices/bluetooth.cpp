// The Bluetooth adapter: the Bluetooth module (sim/inside/modules/bluetooth_module.cpp, bound
// at /system/lib/hw/bluetooth.default.so), the phone's own address file, and the air
// of nearby devices that the module discovers.
//
// Profile keys, section "bluetooth" (the defaults give a healthy adapter):
//   module               false: no module library in the phone
//   unloadable           the module's file is there but is no library the loader takes
//   open_fails           the module's open fails
//   enable_refused       enable returns a failure status
//   never_on             enable is accepted, the adapter never reports on
//   discovery_never_ends discovery neither ends by itself nor on cancel
//   off_never_reported   disable is accepted, the adapter never reports off
//   enable_ms, disable_ms, inquiry_ms, cancel_ms   how long each takes (300, 200, 1500, 200)
//   address              contents of /data/misc/bluedroid/btmac.txt; null: no file
//   devices              the air: [{"name", "address", "at_ms", "repeats"}]; a device
//                        without "name" reports no name; at_ms is its report's time after
//                        discovery starts (100 + 30 per device), repeats how often it answers.
//                        A broken device's reports: "name_hex" gives the name's bytes in
//                        hex (bytes that need be no UTF-8), "name_repeat" N the name N
//                        times over (names beyond the 248 bytes a name may have), and an
//                        address of fewer or more than six bytes ("06:76:6C") is reported
//                        with that many
//
// Commands: bt-add NAME ADDR [AT_MS], bt-clear, bt-log.
#include <ctype.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "devices/state_files.h"
#include "host/phone.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

using nlohmann::json;

constexpr const char* kModuleFile = "system/lib/hw/bluetooth.default.so";
constexpr const char* kAddressFile = "data/misc/bluedroid/btmac.txt";
constexpr const char* kAir = "bt-air.json";
constexpr const char* kRecord = "bluetooth.log";

bool valid_address(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2 ? c != ':' : !isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

class BluetoothDevice : public Device {
  public:
    const char* name() const override { return "bluetooth"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        root_ = ctx.root;
        state_ = ctx.state;
        const json bt = profile_section(ctx.profile->raw, "bluetooth");
        module_ = value_or(bt, "module", true);
        unloadable_ = module_ && value_or(bt, "unloadable", false);
        // The bind needs a file to go over; without a module there is none.
        if (unloadable_) {
            if (!write_root_file(root_, kModuleFile, "vlmr-bt: no shared object\n", false, error))
                return false;
        } else if (module_) {
            if (!write_root_file(root_, kModuleFile, "", true, error)) return false;
        } else {
            remove_root_file(root_, kModuleFile);
        }
        auto address = bt.find("address");
        if (address != bt.end() && address->is_string()) {
            if (!write_root_file(root_, kAddressFile, address->get<std::string>(), false, error))
                return false;
        } else {
            remove_root_file(root_, kAddressFile);
        }
        json devices = bt.contains("devices") ? bt["devices"] : json::array();
        if (!devices.is_array()) {
            *error = "profile: bluetooth.devices must be a list";
            return false;
        }
        if (!make_phone_written_file(ctx, kRecord, error)) return false;
        return write_state_document(state_, kAir, json{{"devices", devices}}, error);
    }

    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        bind_phone_written_file(ctx, kRecord, args);
        if (module_ && !unloadable_) {
            args->insert(args->end(),
                         {"--ro-bind", sandbox_phone_library(ctx.profile, "bluetooth.default.so"),
                          "/" + std::string(kModuleFile)});
        }
    }

    std::vector<std::string> own_files() const override {
        return {kModuleFile};
    }

    std::vector<std::string> profile_keys() const override {
        return {"bluetooth.module", "bluetooth.unloadable", "bluetooth.open_fails",
                "bluetooth.enable_refused", "bluetooth.never_on",
                "bluetooth.discovery_never_ends", "bluetooth.off_never_reported",
                "bluetooth.enable_ms", "bluetooth.disable_ms", "bluetooth.inquiry_ms",
                "bluetooth.cancel_ms", "bluetooth.address", "bluetooth.devices"};
    }
    void profile_rules(ProfileRules& rules) const override {
        for (const char* flag : {"module", "unloadable", "open_fails", "enable_refused", "never_on",
                                 "discovery_never_ends", "off_never_reported"})
            rules.add(std::string("bluetooth.") + flag, boolean_value());
        for (const char* ms : {"enable_ms", "disable_ms", "inquiry_ms", "cancel_ms"})
            rules.add(std::string("bluetooth.") + ms, delay_ms());
        rules.add("bluetooth.address", text_value(64, true));
        rules.add("bluetooth.devices",
                  list_of(object_of({{"name", text_value(4096)},
                                     {"name_hex", text_value(8192, true)},
                                     {"name_repeat", whole_number(1, 64)},
                                     {"address", text_value(64, true)},
                                     {"at_ms", delay_ms()},
                                     {"repeats", whole_number(1, 1000)}})));
    }
    void add_commands(CommandTable& table) override {
        table.add(
            {"bt-add", "NAME ADDR [AT_MS]",
             "a Bluetooth device appears nearby (ADDR as 5C:F3:70:0A:B1:01)", 2, 3,
             [this](CommandContext& ctx, const std::vector<std::string>& args) {
                 if (!valid_address(args[1]))
                     return ctx.fail("bt-add: \"" + args[1] + "\" is no XX:XX:XX:XX:XX:XX address");
                 int at_ms = 100;
                 if (args.size() > 2 && (!parse_int_arg(args[2], &at_ms) || at_ms < 0))
                     return ctx.fail("bt-add: AT_MS must be a number of milliseconds");
                 return change_air(ctx, [&](json& devices) {
                     devices.push_back({{"name", args[0]}, {"address", args[1]}, {"at_ms", at_ms}});
                 });
             }});
        table.add({"bt-clear", "", "no Bluetooth device is nearby any more", 0, 0,
                   [this](CommandContext& ctx, const std::vector<std::string>&) {
                       return change_air(ctx, [](json& devices) { devices = json::array(); });
                   }});
        table.add(
            {"bt-list", "", "the Bluetooth devices nearby, one a line: NAME ADDR AT_MS", 0, 0,
             [this](CommandContext& ctx, const std::vector<std::string>&) {
                 std::lock_guard<std::mutex> guard(lock_);
                 ctx.out += state_list_lines(state_, kAir, "devices", {"name", "address", "at_ms"});
                 return true;
             }});
        table.add({"bt-log", "", "what the Bluetooth module was asked and reported", 0, 0,
                   [this](CommandContext& ctx, const std::vector<std::string>&) {
                       std::string text, error;
                       if (!read_state_text(state_, kRecord, &text, &error))
                           return ctx.fail("bt-log: " + error);
                       ctx.out += text;
                       return true;
                   }});
    }

  private:
    template <typename Change>
    bool change_air(CommandContext& ctx, Change change) {
        std::lock_guard<std::mutex> guard(lock_);
        std::string error;
        if (!change_state_list(state_, kAir, "devices", change, &error)) return ctx.fail(error);
        return true;
    }

    std::mutex lock_;
    std::string root_;
    std::string state_;
    bool module_ = true;
    bool unloadable_ = false;
};

}  // namespace

std::unique_ptr<Device> make_bluetooth_device() {
    return std::make_unique<BluetoothDevice>();
}

}  // namespace phonesim
