// The web page's requests as the server answers them: the body's checks and the
// command's dispatch for any body, and a log record of any bytes as its event's data.
// Every answer is JSON with a status the page knows.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access/cli/commands.h"
#include "fuzz.h"
#include "fuzz_phone.h"
#include "access/web/server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_phone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phonesim::Phone& phone = fuzz_phone();
    const std::string body(reinterpret_cast<const char*>(data), size);

    const std::string event = phonesim::web_log_data(body);
    FUZZ_CHECK(event.find('\n') == std::string::npos);
    const nlohmann::json record = nlohmann::json::parse(event, nullptr, false);
    FUZZ_CHECK(record.is_string());

    std::vector<std::string> words;
    if (phonesim::split_command_line(body, &words) && fuzz_skips(phone, words)) return 0;
    const phonesim::WebReply reply = phonesim::web_command(phone, body, [] { return false; });
    FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 403);
    const nlohmann::json answer = nlohmann::json::parse(reply.json, nullptr, false);
    FUZZ_CHECK(answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean());
    FUZZ_CHECK(answer["ok"].get<bool>() == (reply.status == 200));
    if (reply.status != 200) {
        FUZZ_CHECK(answer["error"].is_string() && !answer["error"].get<std::string>().empty());
    }
    return 0;
}
