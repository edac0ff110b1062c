// What phone-sim prints of the program's own bytes (its log records, its standard
// error and standard output) goes to the operator's terminal, where a control byte
// would act: a modem's ESC [ 2 J would clear the screen. Such bytes are written out
// as text instead.
#pragma once

#include <string>

namespace phonesim {

// bytes as they may reach a terminal: printable ASCII, tabs and well-formed UTF-8 of
// printable characters stay as they are; every other byte (C0 controls, DEL, the C1
// controls U+0080 to U+009F, bytes that are no UTF-8) becomes \xNN, and a backslash
// becomes \\, so the text reads back unambiguously.
std::string terminal_safe(const std::string& bytes);

}  // namespace phonesim
