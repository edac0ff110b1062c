// rmmod: unloads a kernel module by name (a file name or path is cut to the name);
// the device nodes it made go with it. The profile's "rmmod_fails" lists module names
// that stay loaded, busy.
//   rmmod NAME
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kernel_modules.h"
#include "tool.h"

namespace phonesim {

int tool_rmmod(const ToolCall& call) {
    if (call.argc != 2) {
        fprintf(stderr, "usage: rmmod <module>\n");
        return 255;
    }
    const std::string name = module_name(call.argv[1]);
    ModuleTableLock table_lock;
    std::vector<LoadedModule> loaded = loaded_modules();
    int error = 0;
    auto it = find_module(loaded, name);
    if (it == loaded.end()) {
        error = ENOENT;
    } else if (module_listed(call.profile.value("rmmod_fails", nlohmann::json::array()), name)) {
        error = EBUSY;
    } else {
        for (const std::string& node : it->nodes) unlink(node.c_str());
        loaded.erase(it);
        if (!table_lock.save(loaded)) error = EIO;
    }
    if (error != 0) {
        fprintf(stderr, "rmmod: delete_module '%s' failed (errno %d)\n", name.c_str(), error);
        return 255;
    }
    return 0;
}

}  // namespace phonesim
