// phone-sim fleet N: many phones of one phone-sim, each with its own root, serial and
// adb endpoint, one web server with a wall of them all, and commands to one phone, a
// set of them or all.
#pragma once

#include <string>
#include <vector>

namespace phonesim {

// The phones a command line's "@SET" names, of a fleet of count: "all", "3", "1,4",
// "2-5" or a list of those. False with the reason for a word that names none.
bool parse_phone_set(const std::string& word, size_t count, std::vector<size_t>* phones,
                     std::string* error);

// The memory a fleet is expected to take, in MiB, and the part of one phone.
struct FleetEstimate {
    long per_phone_mib = 0;
    long total_mib = 0;
};
FleetEstimate fleet_memory_estimate(long page_bytes, size_t count);

int fleet_main(int argc, char** argv);

}  // namespace phonesim
