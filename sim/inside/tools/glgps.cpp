// glgps -c CONFIG MODE: the GPS vendor tool. In a factory mode it checks the receiver
// once, prints the outcome and leaves a log in /data/gps/log/. Fails when the
// configuration cannot be read or the profile's gps.glgps_fails is set.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>

#include "host/profile_value.h"
#include "tool.h"

namespace phonesim {

int tool_glgps(const ToolCall& call) {
    std::string config, mode;
    for (int i = 1; i < call.argc; ++i) {
        if (strcmp(call.argv[i], "-c") == 0 && i + 1 < call.argc) {
            config = call.argv[++i];
        } else {
            mode = call.argv[i];
        }
    }
    if (config.empty() || mode.empty()) {
        fprintf(stderr, "usage: glgps -c CONFIG MODE\n");
        return 1;
    }
    std::ifstream in(config);
    if (!in) {
        fprintf(stderr, "glgps: cannot read %s: %s\n", config.c_str(), strerror(errno));
        return 1;
    }
    if (value_or(profile_section(call.profile, "gps"), "glgps_fails", false)) {
        fprintf(stderr, "glgps: vlmr-gnss receiver does not answer\n");
        return 1;
    }
    printf("vlmr-gnss factory tool\nconfig %s\nmode %s\nreceiver ok\n", config.c_str(),
           mode.c_str());
    mkdir("/data/gps", 0771);
    mkdir("/data/gps/log", 0771);
    std::string log = "/data/gps/log/glgps-" + std::to_string(time(nullptr)) + ".log";
    if (FILE* f = fopen(log.c_str(), "we")) {
        fprintf(f, "mode %s: receiver ok\n", mode.c_str());
        fclose(f);
    }
    return 0;
}

}  // namespace phonesim
