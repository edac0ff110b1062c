// phone-sim's exit statuses, as the README documents them, the same for a phone and a
// fleet. 1 to 4 are the phone's or the caller's and come out the same however often they
// are tried; 69 and 130 are the machine's (a sandbox that cannot start, a port held by
// another, a stop from outside), which a job engine may try again elsewhere.
#pragma once

namespace phonesim {

constexpr int kExitOk = 0;
constexpr int kExitCommandFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPoweredOff = 3;
constexpr int kExitProgramEnded = 4;
constexpr int kExitUnavailable = 69;
constexpr int kExitInterrupted = 130;

}  // namespace phonesim
