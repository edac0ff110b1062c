// unmount: the phone's unmount tool. "unmount DIR" takes away the file system mounted
// on DIR (the memory card's server then ends by itself). Errors are printed as
// "unmount: <reason>" with exit status 255.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

#include "devices/memory_card.h"
#include "tool.h"

namespace phonesim {

int tool_unmount(const ToolCall& call) {
    if (call.argc != 2) {
        fprintf(stderr, "Usage: unmount directory\n");
        return 1;
    }
    // Only what mount put there comes off: anything else is no mount of the tool's.
    int error = card_mounted_on(call.argv[1]) ? 0 : EINVAL;
    if (error == 0 && umount2(call.argv[1], 0) != 0) error = errno;
    if (error != 0) {
        fprintf(stderr, "unmount: %s\n", strerror(error));
        return 255;
    }
    return 0;
}

}  // namespace phonesim
