// Input recordings as engineers capture them on real phones: the text of
// evemu-record, of Android's getevent (raw hex with or without time stamps, and with
// -l labels) and of evtest. The format is told from the content, line by line; the
// description lines (evemu's A:, evtest's Min/Max, getevent -p) give the axes' ranges.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim {

struct RecordedEvent {
    double time = 0;  // seconds, as the recording stamps it (0 when it has no times)
    int source = 0;   // index into Recording::sources
    int type = 0;
    int code = 0;
    int value = 0;
};

struct RecordedRange {
    int min = 0;
    int max = 0;
};

// One device the recording's events came from (getevent names several; the other
// formats hold one).
struct RecordedSource {
    std::string path;                     // "/dev/input/event1", or "" where the format names none
    std::string name;                     // the driver's name where the description gives it
    std::map<int, RecordedRange> ranges;  // absolute axis code -> its range
};

struct Recording {
    std::string format;  // "evemu-record", "getevent", "getevent -l", "evtest"
    bool timed = false;  // the events carry time stamps
    std::vector<RecordedSource> sources;
    std::vector<RecordedEvent> events;
    size_t skipped = 0;  // non-blank lines of no format (prompts, comments)
};

// The longest a recording may run from its first event to any other, in seconds.
constexpr double kMaxRecordingSpan = 24 * 3600;

// Reads a whole recording. Fails, saying why and on which line, for a file with no
// event, one that mixes formats, an event line whose numbers do not fit, or a time
// stamp more than kMaxRecordingSpan from the first.
bool parse_recording(std::string_view text, Recording* out, std::string* error);

// The code of an event name of the kernel's list ("EV_ABS", "ABS_MT_POSITION_X",
// "KEY_POWER", "BTN_TOUCH", "SYN_REPORT"), or -1.
int input_code_by_name(std::string_view name);

}  // namespace phonesim
