// The sound card "vlmrphone" as the phone's audio tools and the kernel's ALSA process
// files show it.
//
// Profile keys:
//   audio_card       number of the card (0 to 31), or "none" for a phone without it
//                    (default 0). /proc/asound/vlmrphone links to "card<N>"; tinymix
//                    and tinyplay accept only that card.
//   audio_sample_ms  length of the sample /system/media/engtest_sample.wav, a 1 kHz
//                    tone (default 500).
//
// The program's /proc is a fresh procfs, where no directory can be added, so the card
// tree is an overlay: kept in the phone root's dev/.phonesim/overlay/proc/asound/, and
// the preload shim hands the program's opens and readlinks of /proc/asound there.
//
// At every boot the sample is written afresh and the mixer forgets its settings.
// Command: `mixer` prints the card's controls that tinymix set, "CONTROL VALUE".
#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "devices/state_files.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr const char* kAsoundDir = "overlay/proc/asound";  // of the state directory
constexpr const char* kCardName = "vlmrphone";
constexpr const char* kSampleFile = "system/media/engtest_sample.wav";
constexpr const char* kMixerPrefix = "mixer-card";  // of the state directory, tinymix's
constexpr int kMaxCard = 31;
constexpr int kSampleRate = 16000;
constexpr int kToneHz = 1000;

void put_le(std::string* out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// A mono 16-bit PCM tone at half scale.
std::string make_sample(int ms) {
    const uint32_t frames = static_cast<uint32_t>(static_cast<int64_t>(kSampleRate) * ms / 1000);
    const uint32_t data_bytes = frames * 2;
    std::string wav = "RIFF";
    put_le(&wav, 36 + data_bytes, 4);
    wav += "WAVEfmt ";
    put_le(&wav, 16, 4);
    put_le(&wav, 1, 2);  // PCM
    put_le(&wav, 1, 2);  // mono
    put_le(&wav, kSampleRate, 4);
    put_le(&wav, kSampleRate * 2, 4);
    put_le(&wav, 2, 2);
    put_le(&wav, 16, 2);
    wav += "data";
    put_le(&wav, data_bytes, 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const double s = sin(2 * M_PI * kToneHz * i / kSampleRate) * 16383;
        put_le(&wav, static_cast<uint32_t>(static_cast<int16_t>(lround(s))), 2);
    }
    return wav;
}

class AudioDevice : public Device {
  public:
    const char* name() const override { return "audio"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        root_ = ctx.root;
        state_ = ctx.state;
        const nlohmann::json& raw = ctx.profile->raw;
        card_ = 0;
        if (raw.contains("audio_card")) {
            const nlohmann::json& c = raw["audio_card"];
            if (c.is_string() && c.get<std::string>() == "none") {
                card_ = -1;
            } else if (c.is_number_integer() && c.get<long>() >= 0 && c.get<long>() <= kMaxCard) {
                card_ = c.get<int>();
            } else {
                *error = "audio_card must be a card number 0 to 31 or \"none\"";
                return false;
            }
        }
        const nlohmann::json ms = raw.value("audio_sample_ms", nlohmann::json(500));
        if (!ms.is_number_integer() || ms.get<long>() < 1 || ms.get<long>() > 60000) {
            *error = "audio_sample_ms must be 1 to 60000";
            return false;
        }

        // The card tree is the kernel's: made as the profile says at every boot (left
        // alone when a kept root holds it so already).
        if (!card_tree_as_profiled()) {
            remove_root_tree(state_, kAsoundDir);
            if (card_ >= 0 && !make_card_tree(error)) return false;
        }
        // The card's controls start from nothing at every boot; tinymix keeps them in a
        // file of its own, bound writable into the phone.
        if (card_ >= 0 && !make_phone_written_file(ctx, kMixerPrefix + std::to_string(card_), error))
            return false;
        return write_root_file(root_, kSampleFile, make_sample(ms.get<int>()), false, error);
    }

    std::vector<std::string> overlays() const override { return {"/proc/asound"}; }
    std::vector<std::string> own_files() const override { return {kSampleFile}; }
    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        if (card_ >= 0) bind_phone_written_file(ctx, kMixerPrefix + std::to_string(card_), args);
    }

    std::vector<std::string> profile_keys() const override {
        return {"audio_card", "audio_sample_ms"};
    }
    void profile_rules(ProfileRules& rules) const override {
        rules.add("audio_card", either({whole_number(0, kMaxCard), one_of({"none"})},
                                       "a card number from 0 to 31 or \"none\""));
        rules.add("audio_sample_ms", whole_number(1, 60000));
    }
    void add_commands(CommandTable& table) override {
        table.add({"mixer", "", "the sound card's controls that tinymix set: CONTROL VALUE", 0, 0,
                   [this](CommandContext& ctx, const std::vector<std::string>&) {
                       if (card_ < 0) return ctx.fail("the phone has no sound card");
                       std::string text, error;
                       if (!read_locked_root_file(state_, kMixerPrefix + std::to_string(card_),
                                                  &text, &error))
                           return ctx.fail("mixer: /dev/.phonesim/" + error);
                       ctx.out = text;
                       return true;
                   }});
    }

  private:
    // Whether the card tree holds just what the profile makes of it: the card's
    // directory with its id and the card's name linked to it, or nothing.
    bool card_tree_as_profiled() const {
        std::string error;
        const int fd = open_in_root(state_, kAsoundDir, O_RDONLY | O_DIRECTORY, &error);
        if (fd < 0) return false;
        DIR* dir = fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return false;
        }
        const std::string card_dir = "card" + std::to_string(card_);
        int entries = 0;
        bool as_profiled = true;
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            ++entries;
            if (card_ < 0 || (name != card_dir && name != kCardName)) as_profiled = false;
        }
        if (as_profiled && card_ >= 0) {
            char target[64];
            const ssize_t n = readlinkat(dirfd(dir), kCardName, target, sizeof target - 1);
            as_profiled = entries == 2 && n > 0 &&
                          std::string(target, static_cast<size_t>(n)) == card_dir &&
                          root_file_holds(state_, std::string(kAsoundDir) + "/" + card_dir + "/id",
                                          std::string(kCardName) + "\n");
        }
        closedir(dir);
        return as_profiled;
    }

    bool make_card_tree(std::string* error) const {
        const std::string card_dir = "card" + std::to_string(card_);
        if (!write_root_file(state_, std::string(kAsoundDir) + "/" + card_dir + "/id",
                             std::string(kCardName) + "\n", false, error))
            return false;
        return link_in_root(state_, card_dir, std::string(kAsoundDir) + "/" + kCardName, error);
    }

    std::string root_;
    std::string state_;
    int card_ = 0;
};

}  // namespace

std::unique_ptr<Device> make_audio_device() {
    return std::make_unique<AudioDevice>();
}

}  // namespace phonesim
