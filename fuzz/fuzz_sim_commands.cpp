// Script lines: the word splitting of quotes and backslashes, and every line run through
// the phone's command table with whatever words it has. A command that fails says why.
#include <string>
#include <vector>

#include "access/cli/commands.h"
#include "fuzz.h"
#include "fuzz_phone.h"

namespace {

// The word in double quotes, backslash before '"' and '\', so it splits back to itself.
std::string quoted(const std::string& word) {
    std::string q = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_phone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phonesim::Phone& phone = fuzz_phone();
    const std::string script(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= script.size();) {
        size_t nl = script.find('\n', start);
        if (nl == std::string::npos) nl = script.size();
        const std::string line = script.substr(start, nl - start);
        start = nl + 1;

        std::vector<std::string> words;
        if (!phonesim::split_command_line(line, &words)) continue;
        std::string again;
        for (const std::string& w : words) again += (again.empty() ? "" : " ") + quoted(w);
        std::vector<std::string> back;
        FUZZ_CHECK(phonesim::split_command_line(again, &back));
        FUZZ_CHECK(back == words);

        if (fuzz_skips(phone, words)) continue;
        phonesim::CommandContext ctx(phone);
        if (!phone.command(ctx, words)) FUZZ_CHECK(!ctx.error.empty());
        FUZZ_CHECK(!ctx.quit);
    }
    return 0;
}
