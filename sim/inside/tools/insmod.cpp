// insmod: loads a kernel module file.
//   insmod FILE [OPTIONS...]
// The module is named after its file, as the kernel names it (kernel_modules.h). A
// file that is no ELF object does not load, nor one already loaded; the profile's
// "insmod_fails" lists module names whose initialisation fails. A module that loads
// makes the device nodes its file names.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel_modules.h"
#include "tool.h"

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
    fclose(f);
    const std::string image = read_text_file(path);

    LoadedModule module;
    module.name = module_name(path);
    for (const std::vector<std::string>& words : text_words(image)) {
        if (words[0].compare(0, 10, "node=/dev/") == 0) module.nodes.push_back(words[0].substr(5));
    }
    ModuleTableLock table_lock;
    std::vector<LoadedModule> loaded = loaded_modules();
    int error = 0;
    if (image.compare(0, 4,
                      "\x7f"
                      "ELF") != 0) {
        error = ENOEXEC;
    } else if (find_module(loaded, module.name) != loaded.end()) {
        error = EEXIST;
    } else if (module_listed(call.profile.value("insmod_fails", nlohmann::json::array()),
                             module.name)) {
        error = ENODEV;
    } else {
        // Made without an open, which the phone would hand to the node's device.
        for (const std::string& node : module.nodes) mknod(node.c_str(), S_IFREG | 0666, 0);
        loaded.push_back(module);
        if (!table_lock.save(loaded)) error = EIO;
    }
    if (error != 0) {
        fprintf(stderr, "insmod: init_module '%s' failed (%s)\n", path, strerror(error));
        return 255;
    }
    return 0;
}

}  // namespace phonesim
