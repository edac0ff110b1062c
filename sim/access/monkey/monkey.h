// phone-sim monkey: a soak of random keys, taps, strokes, hardware changes and
// restarts at random moments, then the checks that the phone came through it.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "host/profile.h"

namespace phonesim {

// Words for a command's arguments made from its synopsis ("X1 Y1 X2 Y2 [MS]",
// "none|usb|ac|both", "[insert [MB]|remove|full]"): literals as they stand, one of
// each set of alternatives, optional parts half the time, and for each placeholder a
// number or a word (coordinates on the profile's screen, times of a few hundred ms),
// or with the chance bad_words a word that no command should take.
std::vector<std::string> random_arguments(const std::string& synopsis, const Profile& profile,
                                          std::mt19937& rng, double bad_words = 0.05);

// phone-sim monkey with the arguments after "monkey"; returns the exit status.
int monkey_main(int argc, char** argv);

}  // namespace phonesim
