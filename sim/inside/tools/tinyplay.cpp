// tinyplay: plays a RIFF/WAVE file on a sound card's PCM device.
//   tinyplay FILE [-D CARD] [-d DEVICE] [-p PERIOD_SIZE] [-n PERIODS]
// The phone has one card, the profile's "audio_card", with one playback device (0).
// A playback lasts as long as the file's samples would take to play, and nothing
// else happens: the emulated card has no speaker.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tool.h"

namespace phonesim {

namespace {

struct WaveInfo {
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t bits = 0;
    uint32_t data_bytes = 0;
};

uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint32_t le16(const unsigned char* p) {
    return p[0] | p[1] << 8;
}

// Walks the chunks up to the data chunk; false when the file is no RIFF/WAVE file
// with a format chunk before its data.
bool read_wave(FILE* f, WaveInfo* info) {
    unsigned char head[12];
    if (fread(head, 1, sizeof head, f) != sizeof head) return false;
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) return false;
    bool have_format = false;
    for (;;) {
        unsigned char chunk[8];
        if (fread(chunk, 1, sizeof chunk, f) != sizeof chunk) return false;
        const uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (size < sizeof fmt || fread(fmt, 1, sizeof fmt, f) != sizeof fmt) return false;
            info->channels = le16(fmt + 2);
            info->rate = le32(fmt + 4);
            info->bits = le16(fmt + 14);
            have_format = true;
            if (fseek(f, static_cast<long>(size - sizeof fmt + (size & 1)), SEEK_CUR) != 0)
                return false;
        } else if (memcmp(chunk, "data", 4) == 0) {
            info->data_bytes = size;
            return have_format;
        } else if (fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
            return false;
        }
    }
}

void sleep_ms(uint64_t ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

int tool_tinyplay(const ToolCall& call) {
    if (call.argc < 2) {
        fprintf(stderr,
                "Usage: %s file.wav [-D card] [-d device] [-p period_size] [-n n_periods]\n",
                call.argv[0]);
        return 1;
    }
    const char* path = call.argv[1];
    unsigned card = 0, device = 0;
    for (int i = 2; i + 1 < call.argc; i += 2) {
        // As the tool does: a number it cannot read counts as 0.
        const unsigned v = static_cast<unsigned>(atoi(call.argv[i + 1]));
        if (strcmp(call.argv[i], "-D") == 0) card = v;
        if (strcmp(call.argv[i], "-d") == 0) device = v;
    }

    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "Unable to open file '%s'\n", path);
        return 1;
    }
    WaveInfo wave;
    const bool ok = read_wave(f, &wave);
    fclose(f);
    if (!ok) {
        fprintf(stderr, "Error: '%s' is not a riff/wave file\n", path);
        return 1;
    }

    const nlohmann::json& card_key = call.profile.value("audio_card", nlohmann::json(0));
    const bool card_present = card_key.is_number_integer() && card_key.get<long>() >= 0 &&
                              static_cast<unsigned long>(card_key.get<long>()) == card;
    if (!card_present || device != 0) {
        fprintf(stderr,
                "Unable to open PCM device %u (cannot open device '/dev/snd/pcmC%uD%up': No such "
                "file or directory)\n",
                device, card, device);
        return 1;
    }
    const uint64_t frame_bytes = static_cast<uint64_t>(wave.channels) * (wave.bits / 8);
    if (wave.rate == 0 || frame_bytes == 0) {
        fprintf(stderr, "Unable to open PCM device %u (cannot set hw params: Invalid argument)\n",
                device);
        return 1;
    }
    printf("Playing sample: %u ch, %u hz, %u bit\n", wave.channels, wave.rate, wave.bits);
    fflush(stdout);
    sleep_ms(wave.data_bytes / frame_bytes * 1000 / wave.rate);
    return 0;
}

}  // namespace phonesim
