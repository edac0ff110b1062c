// The recording parser: each documented format's event lines, the description lines
// that give an axis its range, what is skipped and what is refused.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <string>

#include "access/recordings/recording.h"

namespace {

using phonesim::parse_recording;
using phonesim::Recording;

// A line as a tool prints it and the event it stands for. A time of 0 means that the line has no
// stamp, so a line really stamped 0 cannot be a row here. The formats differ in their number
// bases: evemu-record has type and code in hex but the value in decimal, getevent has all three in
// hex (000001c2 is 450, ffffffff is -1), and evtest has decimal throughout (code 53 is 0x35).
struct EventLine {
    const char* line;
    const char* format;
    double time;
    int type, code, value;
};

// One event line of each format and variant, as the tools print them.
const EventLine kEventLines[] = {
    {"E: 0.008123 0003 0035 1543\t# EV_ABS / ABS_MT_POSITION_X    1543", "evemu-record", 0.008123,
     EV_ABS, ABS_MT_POSITION_X, 1543},
    {"E: 1.000001 0003 0039 -001\t# EV_ABS / ABS_MT_TRACKING_ID   -1", "evemu-record", 1.000001,
     EV_ABS, ABS_MT_TRACKING_ID, -1},
    {"E: 0.5 0000 0000 0000\t# ------------ SYN_REPORT (0) ---------- +8ms", "evemu-record", 0.5,
     EV_SYN, SYN_REPORT, 0},
    {"[   4096.381234] /dev/input/event1: 0003 0035 000001c2", "getevent", 4096.381234, EV_ABS,
     ABS_MT_POSITION_X, 450},
    {"[ 12.5] /dev/input/event1: 0003 0039 ffffffff", "getevent", 12.5, EV_ABS, ABS_MT_TRACKING_ID,
     -1},
    {"/dev/input/event0: 0001 0074 00000001", "getevent", 0, EV_KEY, KEY_POWER, 1},
    {"0000 0002 00000000", "getevent", 0, EV_SYN, SYN_MT_REPORT, 0},
    {"[    5012.004211] /dev/input/event1: EV_ABS       ABS_MT_POSITION_X    0000000f            ",
     "getevent -l", 5012.004211, EV_ABS, ABS_MT_POSITION_X, 15},
    {"/dev/input/event0: EV_KEY       KEY_VOLUMEDOWN       DOWN", "getevent -l", 0, EV_KEY,
     KEY_VOLUMEDOWN, 1},
    {"EV_KEY       KEY_HOMEPAGE         UP", "getevent -l", 0, EV_KEY, KEY_HOMEPAGE, 0},
    {"/dev/input/event1: EV_KEY       BTN_TOUCH            DOWN", "getevent -l", 0, EV_KEY,
     BTN_TOUCH, 1},
    // A code getevent -l has no name for stays in hex.
    {"/dev/input/event1: EV_ABS       0032                 00000007", "getevent -l", 0, EV_ABS,
     0x32, 7},
    {"Event: time 1700000000.100000, type 3 (EV_ABS), code 53 (ABS_MT_POSITION_X), value 10304",
     "evtest", 1700000000.1, EV_ABS, ABS_MT_POSITION_X, 10304},
    {"Event: time 1.000002, type 1 (EV_KEY), code 330 (BTN_TOUCH), value 1", "evtest", 1.000002,
     EV_KEY, BTN_TOUCH, 1},
    {"Event: time 1.000002, -------------- SYN_REPORT ------------", "evtest", 1.000002, EV_SYN,
     SYN_REPORT, 0},
    {"Event: time 1.000002, ++++++++++++++ SYN_MT_REPORT ++++++++++++", "evtest", 1.000002, EV_SYN,
     SYN_MT_REPORT, 0},
};

// Each line is parsed as a whole recording by itself, so the format has to be recognised from that
// one line, with no description before it.
TEST(Recording, EachFormatsEventLineGivesItsEvent) {
    for (const EventLine& c : kEventLines) {
        SCOPED_TRACE(c.line);
        Recording rec;
        std::string error;
        ASSERT_TRUE(parse_recording(c.line, &rec, &error)) << error;
        EXPECT_EQ(rec.format, c.format);
        // This has to be an ASSERT, because the checks below index events[0].
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_DOUBLE_EQ(rec.events[0].time, c.time);
        // The recording counts as timed exactly when the row gives a stamp.
        EXPECT_EQ(rec.timed, c.time != 0);
        EXPECT_EQ(rec.events[0].type, c.type);
        EXPECT_EQ(rec.events[0].code, c.code);
        EXPECT_EQ(rec.events[0].value, c.value);
        EXPECT_EQ(rec.skipped, 0u);
    }
}

// A description and the ranges it must give, looked up by axis code. Each text ends in one
// SYN_REPORT event because a recording without any event is refused. In the getevent texts the
// second axis line does not repeat "ABS (0003):", so the parser must carry the event type over
// from the line above.
struct Described {
    const char* name;
    const char* text;
    int x_code, x_min, x_max;
    int y_code, y_min, y_max;
};

// The description of each format gives the ranges of the axes.
const Described kDescriptions[] = {
    {"evemu A: lines",
     "N: vlmr-ts1080\nA: 35 0 1079 0 0 0\nA: 36 -5 1919 0 0 0\nE: 0.0 0000 0000 0000\n",
     ABS_MT_POSITION_X, 0, 1079, ABS_MT_POSITION_Y, -5, 1919},
    {"evtest Min and Max",
     "Input device name: \"vlmr-resistive\"\n  Event type 3 (EV_ABS)\n    Event code 0 (ABS_X)\n"
     "      Value      0\n      Min        0\n      Max     4095\n    Event code 1 (ABS_Y)\n"
     "      Min       10\n      Max     2047\n"
     "Event: time 1.0, -------------- SYN_REPORT ------------\n",
     ABS_X, 0, 4095, ABS_Y, 10, 2047},
    {"getevent -p",
     "add device 1: /dev/input/event1\n  name:     \"vlmr-ts720\"\n  events:\n"
     "    ABS (0003): 0035  : value 0, min 0, max 719, fuzz 0, flat 0, resolution 0\n"
     "                0036  : value 0, min 0, max 1279, fuzz 0, flat 0, resolution 0\n"
     "/dev/input/event1: 0000 0000 00000000\n",
     ABS_MT_POSITION_X, 0, 719, ABS_MT_POSITION_Y, 0, 1279},
    {"getevent -lp",
     "add device 1: /dev/input/event1\n  name:     \"vlmr-ts720\"\n"
     "    ABS (0003): ABS_MT_POSITION_X     : value 0, min 0, max 719, fuzz 0, flat 0, resolution "
     "0\n"
     "                ABS_MT_POSITION_Y     : value 0, min 0, max 1279, fuzz 0, flat 0, resolution "
     "0\n"
     "/dev/input/event1: EV_SYN       SYN_REPORT           00000000\n",
     ABS_MT_POSITION_X, 0, 719, ABS_MT_POSITION_Y, 0, 1279},
};

// The same two axes are asked of each format, which shows that their different ways of writing a
// range end up in the same map.
TEST(Recording, TheDescriptionGivesTheAxesTheirRanges) {
    for (const Described& c : kDescriptions) {
        SCOPED_TRACE(c.name);
        Recording rec;
        std::string error;
        ASSERT_TRUE(parse_recording(c.text, &rec, &error)) << error;
        // The description and the event line after it must land in one source; a second one would
        // mean that the event was not matched to the device described.
        ASSERT_EQ(rec.sources.size(), 1u);
        const auto& ranges = rec.sources[0].ranges;
        // Both axes must be there before at() is used below, as it throws on a missing key.
        ASSERT_TRUE(ranges.count(c.x_code) && ranges.count(c.y_code));
        EXPECT_EQ(ranges.at(c.x_code).min, c.x_min);
        EXPECT_EQ(ranges.at(c.x_code).max, c.x_max);
        EXPECT_EQ(ranges.at(c.y_code).min, c.y_min);
        EXPECT_EQ(ranges.at(c.y_code).max, c.y_max);
        EXPECT_FALSE(rec.sources[0].name.empty());
        EXPECT_EQ(rec.skipped, 0u) << "description lines are no strangers";
    }
}

// getevent names the device of every line: each is a source of its own, in the order
// the file names them, and the device lines describe the one they name.
TEST(Recording, GeteventsDevicesAreSourcesOfTheirOwn) {
    // The devices are described as event1 and then event0, but the first event comes from event0.
    // Numbering sources by their first event, or by the digit in the path, would therefore give a
    // different order from the one expected.
    const char* text =
        "add device 1: /dev/input/event1\n  name:     \"focaltech_ts\"\n"
        "add device 2: /dev/input/event0\n  name:     \"vlmr-keys\"\n"
        "could not get driver version for /dev/input/mice, Not a typewriter\n"
        "[  1.000000] /dev/input/event0: 0001 0072 00000001\n"
        "[  1.000000] /dev/input/event0: 0000 0000 00000000\n"
        "[  1.100000] /dev/input/event1: 0003 0035 00000010\n";
    Recording rec;
    std::string error;
    ASSERT_TRUE(parse_recording(text, &rec, &error)) << error;
    ASSERT_EQ(rec.sources.size(), 2u);
    EXPECT_EQ(rec.sources[0].path, "/dev/input/event1");
    EXPECT_EQ(rec.sources[0].name, "focaltech_ts");
    EXPECT_EQ(rec.sources[1].name, "vlmr-keys");
    ASSERT_EQ(rec.events.size(), 3u);
    // The source is an index into rec.sources: event0 was described second, so its events carry 1,
    // and the last event, from event1, carries 0.
    EXPECT_EQ(rec.events[0].source, 1);
    EXPECT_EQ(rec.events[2].source, 0);
    // The one line skipped is the complaint about /dev/input/mice, which also does not become a
    // third source.
    EXPECT_EQ(rec.skipped, 1u);
}

// A capture pasted from a terminal brings prompts and notes with it, and these must not cost the
// user the recording.
TEST(Recording, LinesOfNoFormatAreSkippedAndCounted) {
    // The first line names getevent and a device path but is a shell prompt, so it must not pass
    // for an event line or fail the parse as a broken one.
    const char* text =
        "shell@velmora:/ $ getevent -lt /dev/input/event0\n"
        "\n"
        "# pressed power once\n"
        "[   812.110201] /dev/input/event0: EV_KEY       KEY_POWER            DOWN\n"
        "^C\n"
        "130|shell@velmora:/ $\n";
    Recording rec;
    std::string error;
    ASSERT_TRUE(parse_recording(text, &rec, &error)) << error;
    EXPECT_EQ(rec.events.size(), 1u);
    // The four are the two prompts, the note and the ^C.
    EXPECT_EQ(rec.skipped, 4u) << "the blank line is not counted";
}

// A text that must fail to parse. It is a std::string and not a char pointer because the binary
// case holds NUL bytes, which would end a C string early; its length of 29 is given for the same
// reason.
struct Refused {
    const char* name;
    std::string text;
    const char* error;  // a part of the message
};

// Lines are counted from 1 in the messages, and numbers written in hex are reported in decimal:
// type 0020 is named as 32 and code 0300 as 768. The limit on stamps works in both directions from
// the first one: 90000 s followed by 1 s lies 89999 s apart, more than the 86400 s of a day. A
// line that begins like a known format but does not parse is an error, while a line of no format
// at all is merely skipped, unless no event is left in the end.
TEST(Recording, WhatIsNoRecordingIsRefusedSayingWhy) {
    const Refused cases[] = {
        {"empty", "", "the recording is empty"},
        {"blank lines", "\n\n  \n", "the recording is empty"},
        {"garbage", "hello phone\nthe quick brown fox\n",
         "no input event in the recording (2 lines"},
        {"binary",
         std::string("E: 0.1 0001 0074 0001\n\x7f"
                     "ELF\0\0\1",
                     29),
         "line 2: the recording is not text"},
        {"formats mixed",
         "E: 0.1 0001 0074 0001\nEvent: time 1.0, type 1 (EV_KEY), code 116 (KEY_POWER), value 0\n",
         "line 2: a line of evtest in a recording of evemu-record"},
        {"a broken evemu line", "E: 0.1 0001 zz 1\n", "line 1: not an evemu event line"},
        {"a value beyond 32 bits", "E: 0.1 0003 0035 99999999999\n",
         "line 1: not an evemu event line"},
        {"no event type", "/dev/input/event1: 0020 0000 00000000\n", "line 1: event type 32"},
        {"a code beyond every type's", "/dev/input/event1: 0003 0300 00000000\n",
         "line 1: event code 768"},
        {"a name of another type", "/dev/input/event1: EV_ABS KEY_POWER 00000000\n",
         "line 1: not a getevent event line"},
        {"stamps on some lines only",
         "[ 1.0] /dev/input/event1: 0001 0074 00000001\n/dev/input/event1: 0001 0074 00000000\n",
         "line 2: no time stamp"},
        // A gap no capture has would make the replay wait for ages, or overflow its clock.
        {"a gap of 1e11 s", "E: 0.1 0001 0074 0001\nE: 100000000000.2 0001 0074 0000\n",
         "line 2: time stamp 100000000000 s lies more than 24 hours from the recording's first"},
        {"a stamp before the first by more than a day",
         "[ 90000.0] /dev/input/event1: 0001 0074 00000001\n"
         "[ 1.0] /dev/input/event1: 0001 0074 00000000\n",
         "line 2: time stamp 1 s lies more than 24 hours"},
        {"seconds beyond 64 bits", "E: 99999999999999999999.1 0001 0074 0001\n",
         "line 1: not an evemu event line"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec;
        std::string error;
        EXPECT_FALSE(parse_recording(c.text, &rec, &error));
        // Part of the message is enough, but it holds the line number where there is one, so a
        // refusal for another reason or at another line fails here.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The lookup returns the code without its type, and codes of different types can share a number:
// SW_HEADPHONE_INSERT and KEY_1 are both 2. A caller that needs the type has to get it elsewhere.
TEST(Recording, EventNamesAreTheKernels) {
    EXPECT_EQ(phonesim::input_code_by_name("ABS_MT_SLOT"), ABS_MT_SLOT);
    EXPECT_EQ(phonesim::input_code_by_name("KEY_HOMEPAGE"), KEY_HOMEPAGE);
    EXPECT_EQ(phonesim::input_code_by_name("SW_HEADPHONE_INSERT"), SW_HEADPHONE_INSERT);
    // Unknown names give -1 and not 0, since 0 is a real code, that of SYN_REPORT and ABS_X.
    // KEY_MAX is defined in the kernel's header beside the keys but marks the end of their range,
    // so it must be left out of the names.
    EXPECT_EQ(phonesim::input_code_by_name("KEY_MAX"), -1) << "a bound is no event";
    EXPECT_EQ(phonesim::input_code_by_name("KEY_NOPE"), -1);
}

}  // namespace
