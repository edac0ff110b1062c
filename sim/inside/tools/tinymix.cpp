// tinymix: sets or reads a numbered control of a sound card's mixer.
//   tinymix [-D CARD] [CONTROL [VALUE]]
// The phone has one card, the profile's "audio_card" (a number, or "none"); its
// controls are numbered 0 to 127 and hold one integer each. The values live in
// /dev/.phonesim/mixer-cardN, one "CONTROL VALUE" line each, until the phone boots
// again: a file bound writable into the read-only state directory, so it is rewritten
// in place under a lock of it rather than replaced.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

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
    std::string text;
    for (const auto& kv : values) text += std::to_string(kv.first) + " " + std::to_string(kv.second) + "\n";
    const int fd = open(state_path(card).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    flock(fd, LOCK_EX);
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    close(fd);
    return ok;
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
