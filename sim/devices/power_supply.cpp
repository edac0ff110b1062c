// The power supply's attributes in /sys/class/power_supply: the battery's voltage, the
// charger's voltage and the charging current (battery/), and whether a USB or mains
// charger is plugged in (usb/online, ac/online).
//
// Profile keys:
//   battery_mv            battery voltage in millivolts (default 3850)
//   charger               "none", "usb", "ac" or "both" (default "usb": a phone on the
//                         line's cable)
//   charger_mv            charger voltage in millivolts while a charger is plugged in
//                         (default 5000; 0 without one)
//   charge_current        the current attribute's text while charging (default "450";
//                         "0" without a charger)
//   power_supply_missing  attributes the kernel leaves out, by file name
//                         ("real_time_voltage", "charger_voltage", "real_time_current",
//                         "usb/online", "ac/online"); default none
//
// Commands: `charger none|usb|ac|both` plugs or unplugs; `battery MV` sets the
// battery voltage. The attributes change as the commands run.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kBatteryVoltage = "sys/class/power_supply/battery/real_time_voltage";
constexpr const char* kChargerVoltage = "sys/class/power_supply/battery/charger_voltage";
constexpr const char* kCurrent = "sys/class/power_supply/battery/real_time_current";
constexpr const char* kUsbOnline = "sys/class/power_supply/usb/online";
constexpr const char* kAcOnline = "sys/class/power_supply/ac/online";
constexpr const char* const kAttributes[] = {kBatteryVoltage, kChargerVoltage, kCurrent, kUsbOnline,
                                             kAcOnline};
// The names power_supply_missing uses: the attribute's path below power_supply/,
// without battery/.
constexpr const char* const kMissingNames[] = {"real_time_voltage", "charger_voltage",
                                               "real_time_current", "usb/online", "ac/online"};

constexpr int kMaxMillivolts = 100000;

// Written beside the attribute and renamed over it, so a reader never meets an
// attribute half written; an attribute that holds the text already is left alone.
bool store_attribute(const std::string& root, const std::string& path,
                     const std::string& contents, std::string* error) {
    return root_file_holds(root, path, contents) || replace_root_file(root, path, contents, error);
}

bool valid_charger(const std::string& c) {
    return c == "none" || c == "usb" || c == "ac" || c == "both";
}

class PowerSupplyDevice : public Device {
  public:
    const char* name() const override { return "power-supply"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        root_ = ctx.root;
        const nlohmann::json& raw = ctx.profile->raw;
        std::lock_guard<std::mutex> lock(mu_);
        if (!millivolts(raw, "battery_mv", 3850, &battery_mv_, error) ||
            !millivolts(raw, "charger_mv", 5000, &charger_mv_, error))
            return false;
        const nlohmann::json charger = raw.value("charger", nlohmann::json("usb"));
        if (!charger.is_string() || !valid_charger(charger.get<std::string>())) {
            *error = "charger must be \"none\", \"usb\", \"ac\" or \"both\"";
            return false;
        }
        charger_ = charger.get<std::string>();
        const nlohmann::json current = raw.value("charge_current", nlohmann::json("450"));
        if (current.is_number_integer()) {
            current_ = std::to_string(current.get<long>());
        } else if (current.is_string() && current.get<std::string>().size() <= 64 &&
                   current.get<std::string>().find('\n') == std::string::npos) {
            current_ = current.get<std::string>();
        } else {
            *error = "charge_current must be a number or a short text of one line";
            return false;
        }
        missing_.clear();
        const nlohmann::json missing = raw.value("power_supply_missing", nlohmann::json::array());
        if (!missing.is_array()) {
            *error = "power_supply_missing must be a list of attribute names";
            return false;
        }
        for (const nlohmann::json& m : missing) {
            int index = -1;
            for (int i = 0; i < 5; ++i)
                if (m.is_string() && m == kMissingNames[i]) index = i;
            if (index < 0) {
                *error =
                    "power_supply_missing names real_time_voltage, charger_voltage, "
                    "real_time_current, usb/online or ac/online";
                return false;
            }
            missing_.insert(kAttributes[index]);
        }
        return write_all(error);
    }

    std::vector<std::string> own_files() const override {
        return {std::begin(kAttributes), std::end(kAttributes)};
    }

    std::vector<std::string> profile_keys() const override {
        return {"battery_mv", "charger", "charger_mv", "charge_current",
                "power_supply_missing"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("battery_mv", whole_number(0, kMaxMillivolts));
        rules.add("charger_mv", whole_number(0, kMaxMillivolts));
        rules.add("charger", one_of({"none", "usb", "ac", "both"}));
        rules.add("charge_current",
                  either({whole_number(INT64_MIN, INT64_MAX), text_value(64, true)},
                         "a number or one line of text of at most 64 bytes"));
        rules.add("power_supply_missing",
                  list_of(one_of({"real_time_voltage", "charger_voltage", "real_time_current",
                                  "usb/online", "ac/online"})));
    }
    void add_commands(CommandTable& table) override {
        table.add({"charger", "[none|usb|ac|both]",
                   "unplug the charger or plug one in (no argument: print what is plugged in)", 0,
                   1, [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       if (args.empty()) {
                           std::lock_guard<std::mutex> lock(mu_);
                           ctx.out += charger_ + "\n";
                           return true;
                       }
                       if (!valid_charger(args[0]))
                           return ctx.fail("charger takes none, usb, ac or both");
                       std::lock_guard<std::mutex> lock(mu_);
                       charger_ = args[0];
                       return write_all(&ctx.error);
                   }});
        table.add({"battery", "[MV]",
                   "set the battery voltage in millivolts (no argument: print it)", 0, 1,
                   [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       if (args.empty()) {
                           std::lock_guard<std::mutex> lock(mu_);
                           ctx.out += std::to_string(battery_mv_) + "\n";
                           return true;
                       }
                       int mv = 0;
                       if (!parse_int_arg(args[0], &mv) || mv < 0 || mv > kMaxMillivolts)
                           return ctx.fail("MV is a voltage in millivolts, 0 to 100000");
                       std::lock_guard<std::mutex> lock(mu_);
                       battery_mv_ = mv;
                       return write_all(&ctx.error);
                   }});
    }

  private:
    static bool millivolts(const nlohmann::json& raw, const char* key, int fallback, int* out,
                           std::string* error) {
        const nlohmann::json v = raw.value(key, nlohmann::json(fallback));
        if (!v.is_number_integer() || v.get<long>() < 0 || v.get<long>() > kMaxMillivolts) {
            *error = std::string(key) + " must be millivolts, 0 to 100000";
            return false;
        }
        *out = v.get<int>();
        return true;
    }

    // Callers hold mu_. Each attribute is replaced whole, as a reader expects of sysfs.
    bool write_all(std::string* error) {
        const bool usb = charger_ == "usb" || charger_ == "both";
        const bool ac = charger_ == "ac" || charger_ == "both";
        const bool plugged = usb || ac;
        const std::string values[] = {
            std::to_string(battery_mv_), std::to_string(plugged ? charger_mv_ : 0),
            plugged ? current_ : std::string("0"), usb ? "1" : "0", ac ? "1" : "0"};
        for (int i = 0; i < 5; ++i) {
            if (missing_.count(kAttributes[i])) {
                remove_root_file(root_, kAttributes[i]);
                continue;
            }
            if (!store_attribute(root_, kAttributes[i], values[i] + "\n", error)) return false;
        }
        return true;
    }

    std::string root_;
    std::mutex mu_;
    int battery_mv_ = 3850;
    int charger_mv_ = 5000;
    std::string charger_ = "usb";
    std::string current_ = "450";
    std::set<std::string> missing_;
};

}  // namespace

std::unique_ptr<Device> make_power_supply_device() {
    return std::make_unique<PowerSupplyDevice>();
}

}  // namespace phonesim
