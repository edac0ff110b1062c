// The emulated phone the command fuzzers drive: its root, device server and devices
// are up, the program is not, so commands act on live devices and nothing of the
// phone moves by itself between two inputs.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz.h"
#include "host/phone.h"

inline phonesim::Phone& fuzz_phone() {
    static phonesim::Phone* phone = nullptr;
    if (!phone) {
        phone = new phonesim::Phone(phonesim::PhoneOptions{"default", "", false, {}, {}});
        // exec brings the phone up as boot does and runs one command in it.
        FUZZ_CHECK(phone->exec({"/bin/true"}) == 0);
        // The temporary root goes with the phone when the run ends.
        atexit([] { delete phone; });
    }
    return *phone;
}

// Commands a fuzzer leaves out: those for the prompt only (they write host files, end
// the session or only wait), restart, which would start the program, and strokes
// longer than a tenth of a second, which take the time they are given (up to a minute).
inline bool fuzz_skips(const phonesim::Phone& phone, const std::vector<std::string>& words) {
    if (words.empty()) return false;
    const phonesim::Command* c = phone.commands().find(words[0]);
    if (!c) return false;
    // A recording's gaps are played in real time.
    if (!c->remote || c->name == "restart" || c->name == "replay-data") return true;
    int ms = 0;
    return c->name == "swipe" && words.size() == 6 &&
           (!phonesim::parse_int_arg(words[5], &ms) || ms > 100);
}
