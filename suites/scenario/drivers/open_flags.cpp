// Opens PATH with the flags named after it (read-only unless "wronly" or "rdwr" is
// among them) and answers in the exit status: 0 when the open succeeds, its errno
// when it fails, 100 for arguments it does not know.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const struct {
        const char* name;
        int flag;
    } kFlags[] = {
        {"wronly", O_WRONLY},       {"rdwr", O_RDWR},           {"creat", O_CREAT},
        {"excl", O_EXCL},           {"noctty", O_NOCTTY},       {"trunc", O_TRUNC},
        {"append", O_APPEND},       {"nonblock", O_NONBLOCK},   {"dsync", O_DSYNC},
        {"sync", O_SYNC},           {"async", FASYNC},          {"direct", O_DIRECT},
        {"largefile", O_LARGEFILE}, {"directory", O_DIRECTORY}, {"nofollow", O_NOFOLLOW},
        {"noatime", O_NOATIME},
    };
    int flags = O_RDONLY | O_CLOEXEC;
    for (int i = 2; i < argc; ++i) {
        bool known = false;
        for (const auto& f : kFlags) {
            if (strcmp(argv[i], f.name) == 0) {
                flags |= f.flag;
                known = true;
            }
        }
        if (!known) return 100;
    }
    int fd = open(argv[1], flags, 0600);
    if (fd < 0) return errno < 100 ? errno : 99;
    close(fd);
    return 0;
}
