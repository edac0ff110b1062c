// What the replay and the session recorder share of recordings.
#pragma once

#include <stddef.h>

#include <string>

namespace phonesim {

// A recording file `replay` reads, and one the web page uploads (`replay-data`).
constexpr size_t kMaxRecordingFile = 16 * 1024 * 1024;
constexpr size_t kMaxRecordingUpload = 512 * 1024;

std::string encode_base64(const std::string& bytes);

}  // namespace phonesim
