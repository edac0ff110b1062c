// Every profile value is checked when the profile loads, against the rules of the
// devices that read it: a value of the wrong type or out of range is refused with its
// key and where it was set, and no reader meets it later.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "host/profile.h"
#include "host/profile_rules.h"

namespace {

using namespace phonesim;

// The outcome of loading and checking one profile. The error is left by whichever of the two steps
// refused it, so a test can look for its message without knowing which step that was.
struct Loaded {
    bool ok;
    std::string error;
};

// Takes a shipped profile's name, such as "default", or the path of a profile file, with overrides
// written KEY=VALUE as --set gives them. The profile is loaded first and then checked against the
// rules of the phone's devices.
Loaded load_and_check(const std::string& profile, const std::vector<std::string>& overrides) {
    Profile p;
    Loaded r{false, ""};
    // A profile that did not load is not checked: r.ok is still false here and the loader's
    // message goes back as it is.
    if (!load_profile(profile, overrides, &p, &r.error)) return r;
    r.ok = check_profile_values(p, make_phone_devices(), &r.error);
    return r;
}

// A key that a device reads and gives no rule for could reach its reader unchecked.
TEST(ProfileValues, EveryKeyADeviceReadsHasItsRule) {
    for (const auto& device : make_phone_devices()) {
        // The rules start empty for each device, so a rule another device gives for the same key
        // cannot hide that this one gives none.
        ProfileRules rules;
        device->profile_rules(rules);
        for (const std::string& key : device->profile_keys())
            EXPECT_TRUE(rules.has(key)) << device->name() << " reads " << key << " unchecked";
    }
}

// Adding a .json file to the profile directory is enough to have it tested here, as the names come
// from the directory itself.
TEST(ProfileValues, EveryShippedProfilePasses) {
    DIR* dir = opendir(profile_dir());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // The size is tested first because size() - 5 would wrap around for "." and "..", and
        // compare() throws on a start beyond the end. Six characters is the least that leaves a
        // name before ".json".
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        // The loader is given the bare name: "default.json" has 12 characters and is cut to the 7
        // of "default".
        name.resize(name.size() - 5);
        const Loaded r = load_and_check(name, {});
        EXPECT_TRUE(r.ok) << name << ": " << r.error;
    }
    closedir(dir);
}

TEST(ProfileValues, AValueOfTheWrongTypeOrRangeIsRefusedWithItsKeyAndWhereItWasSet) {
    // Each row is one override and the message it must bring. The expected text begins inside the
    // quotes around the key, so it starts with the full path to the bad value, list index
    // included, as in modem.faults[0].code. Some rows stop after the key and others go on to the
    // rule and the refused value.
    const struct {
        const char* set;
        const char* says;  // after `profile key "`
    } cases[] = {
        // The fault that ended phone-sim at the program's first AT+EUICC?.
        {R"(modem.faults=[{"command": "AT+EUICC?", "kind": "cme", "code": "SIM not inserted"}])",
         R"(modem.faults[0].code" in --set modem.faults=[{"command": "AT+EUICC?", "kind": "cme", )"
         R"("code": "SIM not inserted"}] must be a whole number from 0 to 65535, not "SIM not inserted")"},
        {R"(modem.faults=[{"kind": "late", "tail_ms": 1e300}])",
         R"(modem.faults[0].tail_ms" in --set modem.faults=)"},
        {R"(modem.faults=[{"kind": "long_line", "bytes": -5}])", R"(modem.faults[0].bytes")"},
        {R"(modem.faults=[{"kind": "unsolicited", "lines": ["RING", 7]}])",
         R"(modem.faults[0].lines[1]" in --set)"},
        {R"(modem.faults=[{"kind": "error", "chanel": 0}])",
         R"(modem.faults[0].chanel" in --set modem.faults=[{"kind": "error", "chanel": 0}] must be )"
         R"(one of the fields command, channel, )"},
        {R"(modem.faults=[{"kind": "sideways"}])", R"(modem.faults[0].kind")"},
        {"modem.echo=1", R"(modem.echo" in --set modem.echo=1 must be true or false, not 1)"},
        {"modem.sim=\"+EUICC: 0,0,1\"", R"(modem.sim" in --set)"},
        {"modem=5", R"(modem" in --set modem=5 must be an object, not 5)"},
        {"bluetooth.enable_ms=-1", R"(bluetooth.enable_ms" in --set bluetooth.enable_ms=-1 must be a )"
                                   R"(whole number from 0 to 600000, not -1)"},
        {R"(bluetooth.devices=[{"name": "pad", "at_ms": 99999999999}])",
         R"(bluetooth.devices[0].at_ms")"},
        {"gps.fixes=2.5", R"(gps.fixes" in --set gps.fixes=2.5 must be a whole number)"},
        // A number beyond a double is no JSON to --set: the whole value is a text.
        {R"(gps.location={"latitude": 1e400})",
         R"(gps.location" in --set gps.location={"latitude": 1e400} must be an object of latitude)"},
        {R"(gps.location={"latitude": 91})", R"(gps.location.latitude" in --set)"},
        {R"(gps.satellites=[{"prn": 3, "snr": "strong"}])", R"(gps.satellites[0].snr")"},
        {"wifi.scan_ms=\"fast\"", R"(wifi.scan_ms" in --set wifi.scan_ms="fast" must be)"},
        {R"(wifi.fail=["scan_result"])", R"(wifi.fail[0]" in --set)"},
        {R"(wifi.networks=[{"ssid": "lab", "signal": 1e10}])", R"(wifi.networks[0].signal")"},
        {"accel.readings=[[1,2]]", R"(accel.readings[0]" in --set)"},
        {"battery_mv=-3", R"(battery_mv" in --set battery_mv=-3 must be a whole number from 0 to 100000)"},
        {"charger=solar", R"(charger" in --set charger=solar must be "none", "usb", "ac" or "both")"},
        {"audio_card=32", R"(audio_card" in --set audio_card=32 must be a card number)"},
        {"sdcard_mb=0", R"(sdcard_mb" in --set)"},
        {"fm_stations=[{\"freq\": 2000, \"dbm\": -80}]", R"(fm_stations[0].freq")"},
        {"headset=both", R"(headset" in --set headset=both must be "none", "mic" or "nomic")"},
        {"camera=broken", R"(camera" in --set camera=broken must be "ok", )"},
        {"product.model=[1]", R"(product.model" in --set product.model=[1] must be one line of text)"},
        {"sysfs./sys/x={\"text\": 3}",
         R"(sysfs./sys/x" in --set sysfs./sys/x={"text": 3} must be a text, {"text": TEXT})"},
        {"insmod_fails=\"all\"", R"(insmod_fails" in --set)"},
        {"proc_version=3", R"(proc_version" in --set proc_version=3 must be a text)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // The override is laid over the default profile, which passes by itself in the test above,
        // so a refusal comes from the override.
        const Loaded r = load_and_check("default", {c.set});
        EXPECT_FALSE(r.ok);
        // For modem.echo=1 this gives: profile key "modem.echo" in --set modem.echo=1 must be true
        // or false, not 1.
        const std::string want = std::string("profile key \"") + c.says;
        EXPECT_NE(r.error.find(want), std::string::npos) << r.error;
    }
    // What the profile leaves out, or gives as null, is the default.
    EXPECT_TRUE(load_and_check("default", {"bluetooth.address=null", "modem.count=null"}).ok);
}

// A value from a profile file is named with the file.
TEST(ProfileValues, AValueFromAFileIsNamedWithTheFile) {
    const std::string path = ::testing::TempDir() + "bad-fault-profile.json";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(R"({"base": "default", "modem": {"faults": [{"command": "AT+EUICC?", "kind": "cme", )"
          R"("code": "SIM not inserted"}]}})",
          f);
    // Closing writes out what stdio still buffers; without it the loader could find the file
    // empty.
    fclose(f);
    const Loaded r = load_and_check(path, {});
    EXPECT_FALSE(r.ok);
    // The same fault as in the first --set row, but the place named is the file that sets it and
    // not the base it builds on.
    EXPECT_NE(r.error.find("profile key \"modem.faults[0].code\" in profile " + path +
                           " must be a whole number from 0 to 65535, not \"SIM not inserted\""),
              std::string::npos)
        << r.error;
    // Reached even when a check above fails, since EXPECT carries on where ASSERT would return and
    // leave the file behind.
    unlink(path.c_str());
}

}  // namespace
