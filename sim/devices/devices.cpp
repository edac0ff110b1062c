/*
 * Builds the phone's device list and checks a profile against the rules those same devices supply.
 * The caller owns the list and passes it back for the check, so a device left out of it
 * contributes no rules.
 */
#include "devices/devices.h"

namespace phonesim {

std::vector<std::unique_ptr<Device>> make_phone_devices() {
    std::vector<std::unique_ptr<Device>> devices;
    // The display's populate() empties the runtime properties file, so a device that wrote
    // properties there while populating would lose them if it came earlier in the list.
    devices.push_back(make_display_device());
    devices.push_back(make_console_device());
    devices.push_back(make_power_device());
    devices.push_back(make_log_device());
    devices.push_back(make_input_device());
    devices.push_back(make_tools_device());
    devices.push_back(make_sysfs_device());
    devices.push_back(make_modem_device());
    devices.push_back(make_proc_version_device());
    devices.push_back(make_headset_device());
    devices.push_back(make_audio_device());
    devices.push_back(make_modules_device());
    devices.push_back(make_fm_device());
    devices.push_back(make_power_supply_device());
    devices.push_back(make_camera_device());
    devices.push_back(make_memory_card_device());
    devices.push_back(make_accel_device());
    devices.push_back(make_strokes_device());
    devices.push_back(make_replay_device());
    devices.push_back(make_session_device());
    devices.push_back(make_bluetooth_device());
    devices.push_back(make_wifi_device());
    devices.push_back(make_gps_device());
    devices.push_back(make_adb_device());
    return devices;
}

bool check_profile_values(const Profile& profile,
                          const std::vector<std::unique_ptr<Device>>& devices, std::string* error) {
    ProfileRules rules;
    // Every device adds its rules before the single check, so the verdict does not depend on which
    // device owns a key.
    for (const auto& device : devices) device->profile_rules(rules);
    return rules.check(profile, error);
}

}  // namespace phonesim
