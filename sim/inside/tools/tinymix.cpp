// tinymix: sets or reads a numbered control of a sound card's mixer.
//   tinymix [-D CARD] [CONTROL [VALUE]]
// The phone has one card, the profile's "audio_card" (a number, or "none"); its
// controls are numbered 0 to 127 and hold one integer each. The values live in
// /dev/.phonesim/mixer-cardN, one "CONTROL VALUE" line each, until the phone boots
// again.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "tool.h"

namespace phonesim {

namespace {

constexpr int kControls = 128;

bool parse_number(const char* text, long* out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0') return false;
    *out = v;
    return true;
}

std::string state_path(long card) {
    return "/dev/.phonesim/mixer-card" + std::to_string(card);
}

std::map<long, long> read_state(long card) {
    std::map<long, long> values;
    FILE* f = fopen(state_path(card).c_str(), "r");
    if (!f) return values;
    long ctl, value;
    while (fscanf(f, "%ld %ld", &ctl, &value) == 2) values[ctl] = value;
    fclose(f);
    return values;
}

bool write_state(long card, const std::map<long, long>& values) {
    const std::string path = state_path(card);
    const std::string tmp = path + ".new";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    for (const auto& kv : values) fprintf(f, "%ld %ld\n", kv.first, kv.second);
    bool ok = fclose(f) == 0;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int tool_tinymix(const ToolCall& call) {
    long card = 0;
    int i = 1;
    if (i < call.argc && strcmp(call.argv[i], "-D") == 0) {
        if (i + 1 >= call.argc || !parse_number(call.argv[i + 1], &card)) {
            fprintf(stderr, "tinymix: -D needs a card number\n");
            return 1;
        }
        i += 2;
    }
    const nlohmann::json& card_key = call.profile.value("audio_card", nlohmann::json(0));
    if (!card_key.is_number_integer() || card_key.get<long>() != card) {
        fprintf(stderr, "Failed to open mixer\n");
        return 1;
    }

    std::map<long, long> values = read_state(card);
    if (i >= call.argc) {
        printf("Mixer name: 'vlmrphone'\nNumber of controls: %d\n", kControls);
        return 0;
    }
    long ctl;
    if (!parse_number(call.argv[i], &ctl) || ctl < 0 || ctl >= kControls) {
        fprintf(stderr, "Invalid mixer control\n");
        return 1;
    }
    if (i + 1 >= call.argc) {
        printf("ctl%ld: %ld\n", ctl, values.count(ctl) ? values[ctl] : 0L);
        return 0;
    }
    long value;
    if (i + 2 != call.argc || !parse_number(call.argv[i + 1], &value)) {
        fprintf(stderr, "Error: invalid value\n");
        return 1;
    }
    values[ctl] = value;
    if (!write_state(card, values)) {
        fprintf(stderr, "tinymix: cannot keep the mixer state\n");
        return 1;
    }
    return 0;
}

}  // namespace phonesim
