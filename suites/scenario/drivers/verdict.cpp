// Brings the user interface up and puts the verdict prompt on the screen ROUNDS
// times (argument 1, default 1). Each answer is logged and appended to
// /data/verdicts, one a line, so that a scenario can follow from outside the phone.
#include <stdio.h>
#include <stdlib.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "ui/menu.h"
#include "ui/screen.h"

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 1;
    ui_setup();
    ui_set_text_visible(1);
    for (int round = 1; round <= rounds; ++round) {
        char line[32];
        snprintf(line, sizeof line, "round %d", round);
        ui_clear_screen();
        ui_put_text(2, 0, line);
        Verdict verdict = ui_ask_verdict("成功", "失败", "返回");
        LOGD("verdict prompt round %d: %d\n\n", round, verdict);
        FILE* out = fopen("/data/verdicts", "a");
        if (!out) {
            perror("/data/verdicts");
            return 1;
        }
        fprintf(out, "%d\n", verdict);
        fclose(out);
    }
    return 0;
}
