// The Wi-Fi hardware: the driver module file, the interface's address, the
// supplicant's configuration, and the air of networks that a scan finds. The tools
// that act on them are sim/inside/tools/insmod.cpp, rmmod.cpp, wpa_supplicant.cpp and
// wpa_cli.cpp.
//
// Profile keys, section "wifi" (the defaults give a healthy Wi-Fi):
//   address        contents of /sys/class/net/wlan0/address (and a line feed); null: no file
//   config         false: no /system/etc/wifi/wpa_supplicant.conf
//   driver         the module that brings wlan0 up ("ittiam"); driver_file false: no .ko
//   scan_ms        how long after a scan request its results are there (300)
//   ready_ms       how long after its start the supplicant serves its socket (0)
//   selected_line  wpa_cli starts its output with the "Selected interface" line
//   fail           what fails: "wpa_supplicant" (it does not start), or a client
//                  command ("scan", "scan_results", "terminate": the client cannot reach
//                  the supplicant)
//   networks       the air: [{"bssid", "frequency", "signal", "flags", "ssid"}]
//   results        the supplicant's whole answer to scan_results instead of the air's
//                  list, \xNN for any byte (a broken driver's garbage); default none
// The top-level lists "insmod_fails" and "rmmod_fails" (sim/inside/tools/insmod.cpp, rmmod.cpp)
// make loading or removing the driver fail when they name it.
//
// Commands: wifi-add SSID [SIGNAL [FREQ [BSSID [FLAGS]]]], wifi-clear.
#include <stdio.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "devices/state_files.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

using nlohmann::json;

constexpr const char* kAddressFile = "sys/class/net/wlan0/address";
constexpr const char* kConfigFile = "system/etc/wifi/wpa_supplicant.conf";
constexpr const char* kAir = "wifi-air.json";

constexpr const char* kConfig =
    "ctrl_interface=/data/misc/wifi/sockets\n"
    "update_config=1\n"
    "device_name=velmora_phone\n"
    "manufacturer=velmora\n";

class WifiDevice : public Device {
  public:
    const char* name() const override { return "wifi"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        root_ = ctx.root;
        state_ = ctx.state;
        const json wifi = profile_section(ctx.profile->raw, "wifi");
        auto address = wifi.find("address");
        if (address == wifi.end()) {
            if (!write_root_file(root_, kAddressFile, "02:76:6c:6d:72:a0\n", false, error))
                return false;
        } else if (address->is_string()) {
            if (!write_root_file(root_, kAddressFile, address->get<std::string>() + "\n", false,
                                 error))
                return false;
        } else {
            remove_root_file(root_, kAddressFile);
        }
        if (value_or(wifi, "config", true)) {
            if (!write_root_file(root_, kConfigFile, kConfig, false, error)) return false;
        } else {
            remove_root_file(root_, kConfigFile);
        }
        const std::string driver =
            "system/lib/modules/" + value_or<std::string>(wifi, "driver", "ittiam") + ".ko";
        if (value_or(wifi, "driver_file", true)) {
            // Enough of an ELF object for insmod; the driver makes no device node.
            if (!write_root_file(root_, driver,
                                 "\x7f"
                                 "ELF\nvlmr-wlan driver\n",
                                 false, error))
                return false;
        } else {
            remove_root_file(root_, driver);
        }
        json networks = wifi.contains("networks") ? wifi["networks"] : json::array();
        if (!networks.is_array()) {
            *error = "profile: wifi.networks must be a list";
            return false;
        }
        return write_state_document(state_, kAir, json{{"networks", networks}}, error);
    }

    std::vector<std::string> own_files() const override { return {kConfigFile}; }

    std::vector<std::string> profile_keys() const override {
        return {"wifi.address", "wifi.config", "wifi.driver", "wifi.driver_file",
                "wifi.scan_ms", "wifi.ready_ms", "wifi.selected_line", "wifi.fail",
                "wifi.networks", "wifi.results"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("wifi.address", text_value(64, true));
        for (const char* flag : {"config", "driver_file", "selected_line"})
            rules.add(std::string("wifi.") + flag, boolean_value());
        rules.add("wifi.driver", text_value(64, true));
        rules.add("wifi.scan_ms", delay_ms());
        rules.add("wifi.ready_ms", delay_ms());
        rules.add("wifi.fail", list_of(one_of({"wpa_supplicant", "scan", "scan_results", "terminate"})));
        rules.add("wifi.networks", list_of(object_of({{"bssid", text_value(64, true)},
                                                      {"frequency", whole_number(0, 100000)},
                                                      {"signal", whole_number(-1000, 1000)},
                                                      {"flags", text_value(4096, true)},
                                                      {"ssid", text_value(4096, true)}})));
        rules.add("wifi.results", text_value(1 << 20));
    }
    void add_commands(CommandTable& table) override {
        table.add({"wifi-add", "SSID [SIGNAL [FREQ [BSSID [FLAGS]]]]",
                   "a Wi-Fi network appears (signal in dBm, -50; frequency in MHz, 2437)", 1, 5,
                   [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       int signal = -50;
                       int freq = 2437;
                       if (args.size() > 1 && !parse_int_arg(args[1], &signal))
                           return ctx.fail("wifi-add: SIGNAL must be a number (dBm)");
                       if (args.size() > 2 && !parse_int_arg(args[2], &freq))
                           return ctx.fail("wifi-add: FREQ must be a number (MHz)");
                       return change_air(ctx, [&](json& networks) {
                           char bssid[18];
                           snprintf(bssid, sizeof bssid, "02:76:6c:6d:72:%02x",
                                    static_cast<unsigned>(networks.size() & 0xFF));
                           networks.push_back({{"ssid", args[0]},
                                               {"signal", signal},
                                               {"frequency", freq},
                                               {"bssid", args.size() > 3 ? args[3] : bssid},
                                               {"flags", args.size() > 4 ? args[4] : "[ESS]"}});
                       });
                   }});
        table.add({"wifi-list", "",
                   "the Wi-Fi networks in reach, one a line: SSID SIGNAL FREQ BSSID FLAGS", 0, 0,
                   [this](CommandContext& ctx, const std::vector<std::string>&) {
                       std::lock_guard<std::mutex> guard(lock_);
                       ctx.out +=
                           state_list_lines(state_, kAir, "networks",
                                            {"ssid", "signal", "frequency", "bssid", "flags"});
                       return true;
                   }});
        table.add({"wifi-clear", "", "no Wi-Fi network is in reach any more", 0, 0,
                   [this](CommandContext& ctx, const std::vector<std::string>&) {
                       return change_air(ctx, [](json& networks) { networks = json::array(); });
                   }});
    }

  private:
    template <typename Change>
    bool change_air(CommandContext& ctx, Change change) {
        std::lock_guard<std::mutex> guard(lock_);
        std::string error;
        if (!change_state_list(state_, kAir, "networks", change, &error)) return ctx.fail(error);
        return true;
    }

    std::mutex lock_;
    std::string root_;
    std::string state_;
};

}  // namespace

std::unique_ptr<Device> make_wifi_device() {
    return std::make_unique<WifiDevice>();
}

}  // namespace phonesim
