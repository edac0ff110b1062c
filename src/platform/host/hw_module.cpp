// Host loader of hardware modules: /system/lib/hw/<id>.default.so, whose "HMI" symbol
// is the module record. As on the phone, a library whose record names another id is
// no module of this id. Libraries stay loaded for the life of the process.
#include "platform/hw_module.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/log.h"

extern "C" int hw_get_module(const char* id, const HwModule** module) {
    if (!id || !*id || strchr(id, '/') || !module) return -EINVAL;
    char path[256];
    if (snprintf(path, sizeof path, "/system/lib/hw/%s.default.so", id) >= (int)sizeof path)
        return -EINVAL;
    void* dso = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!dso) {
        const char* why = dlerror();
        log_print(LOG_PRIO_ERROR, "HAL", "no module %s: %s\n", id, why ? why : "not loadable");
        return -ENOENT;
    }
    auto* record = static_cast<HwModule*>(dlsym(dso, HW_MODULE_INFO_SYMBOL));
    if (!record || !record->id || strcmp(record->id, id) != 0) {
        log_print(LOG_PRIO_ERROR, "HAL", "%s holds no module record of id %s\n", path, id);
        dlclose(dso);
        return -EINVAL;
    }
    record->dso = dso;
    *module = record;
    return 0;
}
