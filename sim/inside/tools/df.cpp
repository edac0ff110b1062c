// df [PATH...]: the phone's partitions as its toolbox lists them (Filesystem, Size,
// Used, Free, Blksize), not the machine's mounts that the phone's tree is made from.
// The memory card is listed while one is mounted.
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "tool.h"

namespace phonesim {

namespace {

const char* const kPartitions[] = {"/dev", "/system", "/data", "/productinfo", "/sdcard"};

std::string human(unsigned long long bytes) {
    const char units[] = "KMGT";
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        u++;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f%c", v, units[u]);
    return buf;
}

bool show(const char* path, bool asked) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        if (asked) fprintf(stderr, "%s: No such file or directory\n", path);
        return !asked;
    }
    // The card's mount point holds a partition only while the card is mounted (its
    // file system served through FUSE); the empty directory under it is none.
    struct statfs kind;
    constexpr long kFuseMagic = 0x65735546;
    if (!asked && std::string(path) == "/sdcard" &&
        (statfs(path, &kind) != 0 || static_cast<long>(kind.f_type) != kFuseMagic))
        return true;
    const unsigned long long size = static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize;
    const unsigned long long free = static_cast<unsigned long long>(fs.f_bfree) * fs.f_frsize;
    printf("%-20s %7s %7s %7s   %lu\n", path, human(size).c_str(), human(size - free).c_str(),
           human(free).c_str(), static_cast<unsigned long>(fs.f_bsize));
    return true;
}

}  // namespace

int tool_df(const ToolCall& call) {
    printf("%-20s %7s %7s %7s   %s\n", "Filesystem", "Size", "Used", "Free", "Blksize");
    bool ok = true;
    if (call.argc > 1) {
        for (int i = 1; i < call.argc; i++) ok = show(call.argv[i], true) && ok;
    } else {
        for (const char* p : kPartitions) show(p, false);
    }
    return ok ? 0 : 1;
}

}  // namespace phonesim
