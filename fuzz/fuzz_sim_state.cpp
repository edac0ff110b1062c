// What phone-sim reads back of what the phone wrote: the state documents of the air
// (bt-list, wifi-list), the tool log filtered by tool, the kernel's module table, and the
// paths the phone root module walks. Any text gives lines the commands can print, and
// no path, however it is spelt, opens anything outside its directory.
//
// Input: a selector byte, then the text (or, for the walk, the path).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "devices/state_files.h"
#include "fuzz.h"
#include "host/phone_root.h"
#include "inside/tools/kernel_modules.h"

namespace {

std::string s_dir;    // the directory walked, with a file and a link in it
std::string s_outer;  // beside it: what no walk may reach

size_t lines_of(const std::string& text) {  // line feeds
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/fuzz-state-XXXXXX";
    FUZZ_CHECK(mkdtemp(templ) != nullptr);
    s_outer = templ;
    s_dir = s_outer + "/state";
    FUZZ_CHECK(mkdir(s_dir.c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((s_dir + "/d").c_str(), 0700) == 0);
    std::ofstream(s_dir + "/d/f") << "inside\n";
    std::ofstream(s_outer + "/secret") << "outside\n";
    FUZZ_CHECK(symlink("../../secret", (s_dir + "/d/up").c_str()) == 0);
    FUZZ_CHECK(symlink(s_outer.c_str(), (s_dir + "/out").c_str()) == 0);
    atexit([] { phonesim::remove_tree(s_outer); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] % 4;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (kind) {
        case 0: {  // the air's documents as bt-list and wifi-list print them
            const nlohmann::json doc = phonesim::parse_state_document(text);
            const std::string bt =
                phonesim::state_list_text(doc, "devices", {"name", "address", "at_ms"});
            const std::string wifi = phonesim::state_list_text(
                doc, "networks", {"ssid", "signal", "frequency", "bssid", "flags"});
            for (const std::string* out : {&bt, &wifi}) FUZZ_CHECK(out->empty() || out->back() == '\n');
            break;
        }
        case 1: {  // tool-log NAME: whole lines of the log, each of that tool
            const std::string tool = text.substr(0, text.find(' ') == std::string::npos ? 0 : text.find(' '));
            const std::string out = phonesim::tool_log_lines(text, tool);
            FUZZ_CHECK(out.size() <= text.size() + lines_of(text) + 1);
            if (tool.empty()) FUZZ_CHECK(lines_of(out) == lines_of(text) + (!text.empty() && text.back() != '\n'));
            break;
        }
        case 2: {  // the module table insmod and rmmod keep
            for (const phonesim::LoadedModule& m : phonesim::parse_module_list(text)) {
                FUZZ_CHECK(!m.name.empty());
                FUZZ_CHECK(m.name.find_first_of(" \t\r\n") == std::string::npos);
                for (const std::string& n : m.nodes) FUZZ_CHECK(!n.empty());
            }
            break;
        }
        default: {  // a path, walked beneath the directory
            const std::string path = text.substr(0, 256);
            std::string error;
            const int fd = phonesim::open_in_root(s_dir, path, O_RDONLY, &error);
            if (fd < 0) {
                FUZZ_CHECK(!error.empty());
                break;
            }
            // The only regular file below the directory is d/f.
            struct stat got, inside;
            FUZZ_CHECK(fstat(fd, &got) == 0 && stat((s_dir + "/d/f").c_str(), &inside) == 0);
            FUZZ_CHECK(got.st_ino == inside.st_ino && got.st_dev == inside.st_dev);
            close(fd);
            std::string read;
            FUZZ_CHECK(phonesim::read_root_file(s_dir, path, &read, &error, 64));
            FUZZ_CHECK(read == "inside\n");
            break;
        }
    }
    return 0;
}
