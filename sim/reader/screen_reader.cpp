/*
 * Yields no text for a screen, and prints a run as its bare text.
 */
#include "screen.h"

namespace phonesim {

std::vector<TextRun> read_screen_text(const Image&) { return {}; }

std::string format_text_run(const TextRun& run) { return run.text; }

}  // namespace phonesim
