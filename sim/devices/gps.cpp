// The GPS receiver: the GPS module (sim/inside/modules/gps_module.cpp, bound at
// /system/lib/hw/gps.default.so) and the vendor tool's configuration. The tool itself
// is sim/inside/tools/glgps.cpp.
//
// Profile keys, section "gps" (the defaults give a healthy receiver):
//   module        false: no module library in the phone
//   open_fails, init_fails, start_fails   the module's open, init or start fails
//   silent        navigation starts, but the receiver never reports
//   glgps_fails   the vendor tool exits with a failure
//   capabilities  the bits reported at init
//   fixes         rounds of reports after start (3); 0: as long as the program runs
//   first_fix_ms, interval_ms   time to the first round and between rounds (500, 1000)
//   satellites    [{"prn", "snr", "elevation", "azimuth"}]
//   nmea          the sentences of each round
//   location      {"latitude", "longitude", "altitude", "speed", "bearing", "accuracy"}
//
// The wake locks the module asks for are the sysfs attributes /sys/power/wake_lock and
// /sys/power/wake_unlock of the default profile (their stores: `writes PATH`).
//
// Command: gps-log.
#include <memory>
#include <string>
#include <vector>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "devices/state_files.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kModuleFile = "system/lib/hw/gps.default.so";
constexpr const char* kConfigFile = "system/etc/gpsconfig.xml";
constexpr const char* kRecord = "gps.log";

constexpr const char* kConfig =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<vlmr_gnss_config receiver=\"vlmr-gnss\" log_dir=\"/data/gps/log/\">\n"
    "  <mode name=\"Factory_High_SNR\" cn0_min=\"38\" />\n"
    "</vlmr_gnss_config>\n";

class GpsDevice : public Device {
  public:
    const char* name() const override { return "gps"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        root_ = ctx.root;
        state_ = ctx.state;
        module_ = value_or(profile_section(ctx.profile->raw, "gps"), "module", true);
        if (module_) {
            if (!write_root_file(root_, kModuleFile, "", true, error)) return false;
        } else {
            remove_root_file(root_, kModuleFile);
        }
        return write_root_file(root_, kConfigFile, kConfig, false, error) &&
               make_phone_written_file(ctx, kRecord, error);
    }

    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        bind_phone_written_file(ctx, kRecord, args);
        if (module_) {
            args->insert(args->end(),
                         {"--ro-bind", sandbox_phone_library(ctx.profile, "gps.default.so"),
                          "/" + std::string(kModuleFile)});
        }
    }

    std::vector<std::string> own_files() const override {
        return {kModuleFile, kConfigFile};
    }

    std::vector<std::string> profile_keys() const override {
        return {"gps.module", "gps.open_fails", "gps.init_fails", "gps.start_fails",
                "gps.silent", "gps.glgps_fails", "gps.capabilities", "gps.fixes",
                "gps.first_fix_ms", "gps.interval_ms", "gps.satellites", "gps.nmea",
                "gps.location"};
    }
    void profile_rules(ProfileRules& rules) const override {
        for (const char* flag :
             {"module", "open_fails", "init_fails", "start_fails", "silent", "glgps_fails"})
            rules.add(std::string("gps.") + flag, boolean_value());
        rules.add("gps.capabilities", whole_number(0, INT32_MAX));
        rules.add("gps.fixes", whole_number(0, 1000000));
        rules.add("gps.first_fix_ms", delay_ms());
        rules.add("gps.interval_ms", delay_ms());
        rules.add("gps.satellites", list_of(object_of({{"prn", whole_number(0, 1000)},
                                                       {"snr", real_number(0, 100)},
                                                       {"elevation", real_number(-90, 90)},
                                                       {"azimuth", real_number(-360, 360)}})));
        rules.add("gps.nmea", list_of(text_value(4096, true)));
        rules.add("gps.location", object_of({{"latitude", real_number(-90, 90)},
                                             {"longitude", real_number(-180, 180)},
                                             {"altitude", real_number(-1e6, 1e6)},
                                             {"speed", real_number(0, 1e6)},
                                             {"bearing", real_number(-360, 360)},
                                             {"accuracy", real_number(0, 1e6)}}));
    }
    void add_commands(CommandTable& table) override {
        table.add({"gps-log", "", "what the GPS module was asked and reported", 0, 0,
                   [this](CommandContext& ctx, const std::vector<std::string>&) {
                       std::string text, error;
                       if (!read_state_text(state_, kRecord, &text, &error))
                           return ctx.fail("gps-log: " + error);
                       ctx.out += text;
                       return true;
                   }});
    }

  private:
    std::string root_;
    std::string state_;
    bool module_ = true;
};

}  // namespace

std::unique_ptr<Device> make_gps_device() {
    return std::make_unique<GpsDevice>();
}

}  // namespace phonesim
