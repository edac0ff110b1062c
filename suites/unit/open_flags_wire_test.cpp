// The numbering an open's flags travel in between the preload shim of the program's
// build and the device server: Linux's generic one whatever the build, so that this
// suite, run in the host build and under qemu-arm in the ARM build, finds every flag
// of each C library at the same place on the wire.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "wire.h"

namespace {

using phonesim::local_open_flags;
using phonesim::wire_open_flags;

// Every flag of an open, with Linux's generic number for it.
struct Flag {
    const char* name;
    int local;  // this build's; 0 where its C library has none
    int32_t generic;
};
const Flag kFlags[] = {
    {"O_WRONLY", O_WRONLY, 01},
    {"O_RDWR", O_RDWR, 02},
    {"O_CREAT", O_CREAT, 0100},
    {"O_EXCL", O_EXCL, 0200},
    {"O_NOCTTY", O_NOCTTY, 0400},
    {"O_TRUNC", O_TRUNC, 01000},
    {"O_APPEND", O_APPEND, 02000},
    {"O_NONBLOCK", O_NONBLOCK, 04000},
    {"O_DSYNC", O_DSYNC, 010000},
    {"FASYNC", FASYNC, 020000},
    {"O_DIRECT", O_DIRECT, 040000},
    {"O_LARGEFILE", O_LARGEFILE, 0100000},
    {"O_DIRECTORY", O_DIRECTORY, 0200000},
    {"O_NOFOLLOW", O_NOFOLLOW, 0400000},
    {"O_NOATIME", O_NOATIME, 01000000},
    {"O_CLOEXEC", O_CLOEXEC, 02000000},
    {"O_SYNC", O_SYNC, 04010000},
    {"O_PATH", O_PATH, 010000000},
    {"O_TMPFILE", O_TMPFILE, 020200000},
};

TEST(OpenFlagsWire, EveryFlagTravelsInTheGenericNumbering) {
    int all = 0;
    int32_t all_generic = 0;
    for (const Flag& f : kFlags) {
        if (f.local == 0) continue;  // a 64-bit C library's O_LARGEFILE: nothing to carry
        EXPECT_EQ(wire_open_flags(f.local), f.generic) << f.name;
        EXPECT_EQ(local_open_flags(f.generic), f.local) << f.name;
        all |= f.local;
        all_generic |= f.generic;
    }
    EXPECT_EQ(wire_open_flags(all), all_generic);
    EXPECT_EQ(local_open_flags(wire_open_flags(all)), all);
}

}  // namespace
