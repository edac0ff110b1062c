// The FM receiver /dev/Brisel_FM, and its driver module
// /system/lib/modules/brisel_fm.ko. The device node appears when insmod loads the
// module; its requests are type 'R' ioctls:
//   ENABLE   0x40045200  int 1 on, 0 off
//   SET_TUNE 0x40045202  int frequency in 100 kHz units, 875 to 1080
//   SEEK     0x40105204  {freq, direction (1 up, 0 down), timeout ms, reserve}: from
//                        freq to the nearest station on the air in that direction
//                        (freq itself included); the record comes back with the
//                        station's frequency in reserve and in freq
//   SET_MUTE 0x40045207  int 0 mutes, 1 lets the sound through
//   GET_RSSI 0x4004520A  int filled with the tuned station's strength in dBm (the
//                        noise floor, -120, away from a station)
// Every request but ENABLE needs the receiver on (else EIO). The seek and the
// strength come back to the caller although their numbers carry the write direction
// alone: the driver fills them in place.
//
// Profile keys:
//   fm_module       the module file is on the phone (default true)
//   fm_stations     the air: [{"freq": 1017, "dbm": -80}, ...] (default that one)
//   fm_seek_result  a frequency every seek answers whatever the air holds; absent:
//                   the air decides, and a seek that meets no station times out
//   fm_seek_ms      how long a seek takes (default 100)
//   fm_fails        requests that fail with EIO: any of "enable", "disable", "mute",
//                   "unmute", "seek", "tune", "rssi" (default none)
//
// Commands: `fm-station FREQ DBM|off` changes the air; `fm` prints the receiver's
// state and every request of this run of the program.
#include <errno.h>
#include <linux/ioctl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "access/cli/commands.h"
#include "common/abi_checks.h"
#include "devices/devices.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kNode = "/dev/Brisel_FM";
constexpr const char* kModuleFile = "system/lib/modules/brisel_fm.ko";
constexpr const char* kModuleName = "brisel_fm";

constexpr int kBandLow = 875;
constexpr int kBandHigh = 1080;
constexpr int kNoiseDbm = -120;

struct SeekRecord {
    int32_t freq;
    int32_t direction;
    int32_t timeout;
    int32_t reserve;
};
static_assert(sizeof(SeekRecord) == 16, "the seek record is four words");

constexpr unsigned long kEnable = _IOW('R', 0, int32_t);
constexpr unsigned long kSetTune = _IOW('R', 2, int32_t);
constexpr unsigned long kSeek = _IOW('R', 4, SeekRecord);
constexpr unsigned long kSetMute = _IOW('R', 7, int32_t);
constexpr unsigned long kGetRssi = _IOW('R', 10, int32_t);
PHONE_IOCTL_NUMBER(kEnable, 0x40045200);
PHONE_IOCTL_NUMBER(kSetTune, 0x40045202);
PHONE_IOCTL_NUMBER(kSeek, 0x40105204);
PHONE_IOCTL_NUMBER(kSetMute, 0x40045207);
PHONE_IOCTL_NUMBER(kGetRssi, 0x4004520A);

const char* const kRequestNames[] = {"enable", "disable", "mute", "unmute", "seek", "tune", "rssi"};

bool in_band(long f) {
    return f >= kBandLow && f <= kBandHigh;
}
bool plausible_dbm(long d) {
    return d >= -200 && d <= 100;
}

class FmDevice : public Device {
  public:
    const char* name() const override { return "fm"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        root_ = ctx.root;
        state_ = ctx.state;
        const nlohmann::json& raw = ctx.profile->raw;
        std::lock_guard<std::mutex> lock(mu_);
        stations_.clear();
        fails_.clear();
        const nlohmann::json stations =
            raw.value("fm_stations", nlohmann::json::parse(R"([{"freq": 1017, "dbm": -80}])"));
        if (!stations.is_array()) return bad(error, "fm_stations must be a list");
        for (const nlohmann::json& s : stations) {
            if (!s.is_object() || !s.value("freq", nlohmann::json()).is_number_integer() ||
                !s.value("dbm", nlohmann::json()).is_number_integer() ||
                !in_band(s["freq"].get<long>()) || !plausible_dbm(s["dbm"].get<long>()))
                return bad(error,
                           "an fm_stations entry is {\"freq\": 875..1080, \"dbm\": -200..100}");
            stations_[s["freq"].get<int>()] = s["dbm"].get<int>();
        }
        seek_result_ = 0;
        if (raw.contains("fm_seek_result")) {
            const nlohmann::json& r = raw["fm_seek_result"];
            if (!r.is_number_integer() || !in_band(r.get<long>()))
                return bad(error, "fm_seek_result must be a frequency 875..1080");
            seek_result_ = r.get<int>();
        }
        const nlohmann::json ms = raw.value("fm_seek_ms", nlohmann::json(100));
        if (!ms.is_number_integer() || ms.get<long>() < 0 || ms.get<long>() > 60000)
            return bad(error, "fm_seek_ms must be 0 to 60000");
        seek_ms_ = ms.get<int>();
        const nlohmann::json fails = raw.value("fm_fails", nlohmann::json::array());
        if (!fails.is_array()) return bad(error, "fm_fails must be a list of request names");
        for (const nlohmann::json& f : fails) {
            bool known = false;
            for (const char* n : kRequestNames) known = known || (f.is_string() && f == n);
            if (!known)
                return bad(error,
                           "fm_fails lists enable, disable, mute, unmute, seek, tune or rssi");
            fails_.insert(f.get<std::string>());
        }

        // The node is the loaded driver's: none until insmod.
        remove_root_file(root_, kNode + 1);
        const nlohmann::json module = raw.value("fm_module", nlohmann::json(true));
        if (!module.is_boolean()) return bad(error, "fm_module must be true or false");
        if (!module.get<bool>()) {
            remove_root_file(root_, kModuleFile);
            return true;
        }
        return write_root_file(root_, kModuleFile,
                               std::string("\x7f"
                                           "ELF\n",
                                           5) +
                                   "vlmr-fm receiver\nnode=" + kNode + "\n",
                               false, error);
    }

    void program_starting() override {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.clear();
        powered_ = false;
        muted_ = true;
        tuned_ = 0;
    }

    std::vector<std::string> own_files() const override { return {kNode + 1, kModuleFile}; }

    std::vector<Route> routes() const override { return {{kNode, RouteMode::Stream}}; }

    std::vector<LegacyIoctl> legacy_ioctls() const override {
        return {{kSeek, sizeof(SeekRecord), _IOC_READ | _IOC_WRITE},
                {kGetRssi, sizeof(int32_t), _IOC_READ | _IOC_WRITE}};
    }

    int open(OpenFile&) override {
        bool loaded = false;
        for (const std::string& n : loaded_module_names(state_)) loaded = loaded || n == kModuleName;
        std::lock_guard<std::mutex> lock(mu_);
        if (!loaded) {
            requests_.push_back("open = ENOENT (no driver loaded)");
            return ENOENT;
        }
        ++opens_;
        requests_.push_back("open");
        return 0;
    }

    void close(OpenFile&) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (opens_ > 0) --opens_;
        requests_.push_back("close");
        // The driver's release switches the receiver off with its last user.
        if (opens_ == 0) powered_ = false;
    }

    IoctlResult ioctl(OpenFile&, IoctlCall& call) override {
        std::unique_lock<std::mutex> lock(mu_);
        int32_t arg = 0;
        if (call.request != kSeek && call.request != kEnable && call.request != kSetTune &&
            call.request != kSetMute && call.request != kGetRssi)
            return IoctlResult::fail(ENOTTY);
        const size_t want = call.request == kSeek ? sizeof(SeekRecord) : sizeof(int32_t);
        if (call.data.size() != want) return IoctlResult::fail(EFAULT);
        if (call.request != kSeek) memcpy(&arg, call.data.data(), sizeof arg);

        if (call.request == kEnable) {
            if (arg != 0 && arg != 1) return answer("ENABLE " + std::to_string(arg), EINVAL);
            const std::string line = "ENABLE " + std::to_string(arg);
            if (fails_.count(arg ? "enable" : "disable")) return answer(line, EIO);
            powered_ = arg == 1;
            if (!powered_) muted_ = true;
            return answer(line, 0);
        }
        if (call.request == kSetMute) {
            const std::string line = "SET_MUTE " + std::to_string(arg);
            if (!powered_) return answer(line, EIO);
            if (arg != 0 && arg != 1) return answer(line, EINVAL);
            if (fails_.count(arg ? "unmute" : "mute")) return answer(line, EIO);
            muted_ = arg == 0;
            return answer(line, 0);
        }
        if (call.request == kSetTune) {
            const std::string line = "SET_TUNE " + std::to_string(arg);
            if (!powered_) return answer(line, EIO);
            if (!in_band(arg)) return answer(line, EINVAL);
            if (fails_.count("tune")) return answer(line, EIO);
            tuned_ = arg;
            return answer(line, 0);
        }
        if (call.request == kGetRssi) {
            if (!powered_) return answer("GET_RSSI", EIO);
            if (fails_.count("rssi")) return answer("GET_RSSI", EIO);
            auto it = stations_.find(tuned_);
            const int32_t dbm = it == stations_.end() ? kNoiseDbm : it->second;
            memcpy(call.data.data(), &dbm, sizeof dbm);
            return answer("GET_RSSI = " + std::to_string(dbm), 0);
        }

        SeekRecord rec;
        memcpy(&rec, call.data.data(), sizeof rec);
        std::string line = "SEEK " + std::to_string(rec.freq) + (rec.direction ? " up" : " down") +
                           " timeout " + std::to_string(rec.timeout);
        if (!powered_) return answer(line, EIO);
        if (!in_band(rec.freq) || (rec.direction != 0 && rec.direction != 1))
            return answer(line, EINVAL);
        const bool fails = fails_.count("seek") > 0;
        int found = seek_result_ ? seek_result_ : next_station(rec.freq, rec.direction == 1);
        const int ms = seek_ms_;
        // The seek takes its time without holding up the commands.
        lock.unlock();
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        lock.lock();
        if (fails || found == 0) return answer(line, ETIMEDOUT);
        rec.freq = found;
        rec.reserve = found;
        tuned_ = found;
        memcpy(call.data.data(), &rec, sizeof rec);
        return answer(line + " = " + std::to_string(found), 0);
    }

    std::vector<std::string> profile_keys() const override {
        return {"fm_module", "fm_stations", "fm_seek_result", "fm_seek_ms", "fm_fails"};
    }
    void profile_rules(ProfileRules& rules) const override {
        const ValueRule frequency = whole_number(kBandLow, kBandHigh);
        rules.add("fm_module", boolean_value());
        rules.add("fm_stations",
                  list_of(object_of({{"freq", frequency}, {"dbm", whole_number(-200, 100)}})));
        rules.add("fm_seek_result", frequency);
        rules.add("fm_seek_ms", whole_number(0, 60000));
        rules.add("fm_fails", list_of(one_of(std::vector<std::string>(std::begin(kRequestNames),
                                                                     std::end(kRequestNames)))));
    }
    void add_commands(CommandTable& table) override {
        table.add({"fm-station", "FREQ DBM|off",
                   "put a station on the air at FREQ (100 kHz units, 875-1080) with strength "
                   "DBM, or take it off",
                   2, 2, [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       int freq = 0, dbm = 0;
                       if (!parse_int_arg(args[0], &freq) || !in_band(freq))
                           return ctx.fail("FREQ is 875 to 1080, in units of 100 kHz");
                       const bool off = args[1] == "off";
                       if (!off && (!parse_int_arg(args[1], &dbm) || !plausible_dbm(dbm)))
                           return ctx.fail("DBM is a whole number of dBm, -200 to 100, or off");
                       std::lock_guard<std::mutex> lock(mu_);
                       if (off) {
                           stations_.erase(freq);
                       } else {
                           stations_[freq] = dbm;
                       }
                       return true;
                   }});
        table.add({"fm", "", "the FM receiver's state and this run's requests", 0, 0,
                   [this](CommandContext& ctx, const std::vector<std::string>&) {
                       std::lock_guard<std::mutex> lock(mu_);
                       ctx.out = std::string("power ") + (powered_ ? "on" : "off") + ", opens " +
                                 std::to_string(opens_) + ", tuned " + std::to_string(tuned_) +
                                 ", " + (muted_ ? "muted" : "sound") + "\n";
                       for (const std::string& r : requests_) ctx.out += r + "\n";
                       return true;
                   }});
    }

  private:
    static bool bad(std::string* error, const char* message) {
        *error = message;
        return false;
    }

    // Logs the request with its outcome; callers hold mu_.
    IoctlResult answer(const std::string& line, int error) {
        requests_.push_back(error ? line + " = " + strerror(error) : line);
        return error ? IoctlResult::fail(error) : IoctlResult::ok();
    }

    // The nearest station from freq on (0: none); callers hold mu_.
    int next_station(int freq, bool up) const {
        if (up) {
            auto it = stations_.lower_bound(freq);
            while (it != stations_.end() && it->second <= kNoiseDbm) ++it;
            return it == stations_.end() ? 0 : it->first;
        }
        for (auto it = stations_.rbegin(); it != stations_.rend(); ++it) {
            if (it->first <= freq && it->second > kNoiseDbm) return it->first;
        }
        return 0;
    }

    std::string root_;
    std::string state_;
    std::mutex mu_;
    std::map<int, int> stations_;  // frequency -> dBm
    std::set<std::string> fails_;
    int seek_result_ = 0;
    int seek_ms_ = 100;
    bool powered_ = false;
    bool muted_ = true;
    int tuned_ = 0;
    int opens_ = 0;
    std::vector<std::string> requests_;
};

}  // namespace

std::unique_ptr<Device> make_fm_device() {
    return std::make_unique<FmDevice>();
}

}  // namespace phonesim
