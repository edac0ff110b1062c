// insmod: loads a kernel module file.
//   insmod FILE [OPTIONS...]
// The phone's kernel keeps the names of its loaded modules in /dev/.phonesim/modules,
// one a line, until the phone boots again (the modules device clears it). A module is
// named after its file without ".ko", dashes read as underscores, as the kernel names
// it. A file that is no ELF object does not load; the profile's "insmod_fails" lists
// module names whose initialisation fails.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/kernel_modules.h"
#include "tools/tool.h"

namespace phonesim {

int tool_insmod(const ToolCall& call) {
    if (call.argc < 2) {
        fprintf(stderr, "usage: insmod <module.o>\n");
        return 255;
    }
    const char* path = call.argv[1];
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "insmod: can't open '%s'\n", path);
        return 255;
    }
    char magic[4] = {};
    const bool elf = fread(magic, 1, sizeof magic, f) == sizeof magic &&
                     memcmp(magic, "\x7f" "ELF", 4) == 0;
    fclose(f);

    const std::string name = module_name(path);
    int error = 0;
    std::vector<std::string> loaded = loaded_modules();
    if (!elf) {
        error = ENOEXEC;
    } else if (module_listed(loaded, name)) {
        error = EEXIST;
    } else if (module_listed(call.profile.value("insmod_fails", nlohmann::json::array()), name)) {
        error = ENODEV;
    } else {
        loaded.push_back(name);
        if (!save_loaded_modules(loaded)) error = EIO;
    }
    if (error != 0) {
        fprintf(stderr, "insmod: init_module '%s' failed (%s)\n", path, strerror(error));
        return 255;
    }
    return 0;
}

}  // namespace phonesim
