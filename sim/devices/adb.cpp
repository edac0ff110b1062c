// The phone's identity as adb shows it: the product and serial properties in
// /system/build.prop, which the adb endpoint's banner and getprop read.
//
// Profile key "product" (every field optional):
//   name      ro.product.name     (default "velmora")
//   model     ro.product.model    (default "Velmora V1")
//   device    ro.product.device   (default "vlmr")
//   serialno  ro.serialno         (default "VLMR0A1B2C3D")
// The lines follow the profile at every boot, whatever the profile's build.prop says;
// each value is one line of at most 91 bytes, as a property value is. The API level
// (ro.build.version.sdk) follows the release the build.prop names, unless it gives one.
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "devices/devices.h"
#include "host/sandbox.h"
#include "inside/tools/properties.h"

namespace phonesim {

namespace {

constexpr const char kBuildProp[] = "system/build.prop";

struct ProductField {
    const char* key;
    const char* property;
    const char* fallback;
};
constexpr ProductField kFields[] = {
    {"name", "ro.product.name", "velmora"},
    {"model", "ro.product.model", "Velmora V1"},
    {"device", "ro.product.device", "vlmr"},
    {"serialno", "ro.serialno", "VLMR0A1B2C3D"},
};

// The API level of each Android release, as ro.build.version.sdk gives it.
struct Release {
    const char* release;  // a prefix of ro.build.version.release
    int sdk;
};
constexpr Release kReleases[] = {
    {"4.0.3", 15}, {"4.0.4", 15}, {"4.0", 14}, {"4.1", 16}, {"4.2", 17}, {"4.3", 18},
    {"4.4W", 20}, {"4.4", 19}, {"5.0", 21}, {"5.1", 22}, {"6.", 23}, {"7.0", 24},
    {"7.1", 25}, {"8.0", 26}, {"8.1", 27}, {"9", 28}, {"10", 29}, {"11", 30},
    {"12", 31}, {"13", 33}, {"14", 34}, {"15", 35},
};

// The API level of a release ("4.4.4": 19), or 0 for one not known.
int release_sdk(const std::string& release) {
    for (const Release& r : kReleases) {
        const std::string prefix = r.release;
        if (release.rfind(prefix, 0) != 0) continue;
        // "4.4" names 4.4 and 4.4.x, not 4.40; "9" names 9 and 9.x, not 90.
        const char next = release.size() > prefix.size() ? release[prefix.size()] : '.';
        if (prefix.back() == '.' || next == '.') return r.sdk;
    }
    return 0;
}

class Adb final : public Device {
  public:
    const char* name() const override { return "adb"; }
    std::vector<std::string> profile_keys() const override {
        std::vector<std::string> keys;
        for (const ProductField& f : kFields) keys.push_back(std::string("product.") + f.key);
        return keys;
    }
    void profile_rules(ProfileRules& rules) const override {
        for (const ProductField& f : kFields)
            rules.add(std::string("product.") + f.key, text_value(kPropertyValueMax, true));
    }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        values_.clear();
        const nlohmann::json& raw = ctx.profile->raw;
        auto product = raw.find("product");
        if (product != raw.end() && !product->is_object()) {
            *error = "\"product\" must be an object";
            return false;
        }
        for (const ProductField& f : kFields) {
            std::string value = f.fallback;
            if (product != raw.end() && product->contains(f.key)) {
                const nlohmann::json& v = (*product)[f.key];
                if (!v.is_string()) {
                    *error = std::string("\"product.") + f.key + "\" must be a text";
                    return false;
                }
                value = v.get<std::string>();
            }
            if (value.size() > kPropertyValueMax ||
                value.find_first_of("\r\n") != std::string::npos) {
                *error = std::string("\"product.") + f.key + "\" must be one line of at most " +
                         std::to_string(kPropertyValueMax) + " bytes";
                return false;
            }
            values_[f.property] = value;
        }
        return true;
    }

    // Here rather than in populate: the profile's files, build.prop among them, are
    // written after the devices have populated the root.
    bool start(const DeviceContext& ctx, std::string* error) override {
        // What the phone left there, read as any phone-made file is (bounded, no link).
        const std::string contents = root_text(ctx.root, kBuildProp);
        std::string kept;
        std::map<std::string, std::string> given;
        parse_properties(contents, &given);
        for (size_t start = 0; start < contents.size();) {
            size_t nl = contents.find('\n', start);
            if (nl == std::string::npos) nl = contents.size();
            std::string line = contents.substr(start, nl - start);
            start = nl + 1;
            std::string name = property_trimmed(line.substr(0, line.find('=')));
            if (line.find('=') != std::string::npos && values_.count(name)) continue;
            kept += line + "\n";
        }
        for (const ProductField& f : kFields)
            kept += std::string(f.property) + "=" + values_[f.property] + "\n";
        // A script waits for an API level; the profile's release gives it unless the
        // profile's build.prop says otherwise.
        const int sdk = release_sdk(given["ro.build.version.release"]);
        if (!given.count("ro.build.version.sdk") && sdk > 0)
            kept += "ro.build.version.sdk=" + std::to_string(sdk) + "\n";
        return write_root_file(ctx.root, kBuildProp, kept, false, error);
    }

  private:
    std::map<std::string, std::string> values_;
};

}  // namespace

std::unique_ptr<Device> make_adb_device() {
    return std::make_unique<Adb>();
}

}  // namespace phonesim
