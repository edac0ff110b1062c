// The figures a benchmark ends with: "  name: value (note)" lines for a person, or with
// --table (taken out of argv before the benchmark's own options are read) the rows of
// the README's generated table, "| name | value | note |".
#pragma once

#include <stdio.h>

#include <string>

inline bool& summary_as_table() {
    static bool table = false;
    return table;
}

inline void take_table_flag(int* argc, char** argv) {
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::string(argv[i]) == "--table")
            summary_as_table() = true;
        else
            argv[out++] = argv[i];
    }
    *argc = out;
    argv[out] = nullptr;
}

// A heading line for a person; the table has none.
inline void summary_heading(const std::string& text) {
    if (!summary_as_table()) printf("%s\n", text.c_str());
}

inline void summary_figure(const std::string& name, const std::string& value,
                           const std::string& note = "") {
    if (summary_as_table())
        printf("| %s | %s | %s |\n", name.c_str(), value.c_str(), note.c_str());
    else if (note.empty())
        printf("  %s: %s\n", name.c_str(), value.c_str());
    else
        printf("  %s: %s (%s)\n", name.c_str(), value.c_str(), note.c_str());
    fflush(stdout);
}

inline std::string times(double ratio) {
    char s[32];
    snprintf(s, sizeof s, "%.2fx", ratio);
    return s;
}
