// Short decimal sysfs attributes, opened, read or written and closed again at every
// use. The caller's name goes into the log lines.
#pragma once

// The value of the attribute: leading blanks skipped, read up to the first character
// that is no digit. 0 when the file opens but nothing can be read from it, -1 when it
// cannot be opened.
int sysfs_read_int(const char* caller, const char* path);
// Writes the value's decimal text with no line feed. 0 when written, -1 when the file
// cannot be opened or refuses the value.
int sysfs_write_int(const char* caller, const char* path, int value);
// The decimal value at the start of text (at most len bytes): blanks, an optional
// sign, digits. 0 when there are no digits; a value beyond int is cut at its limit.
int sysfs_parse_int(const char* text, int len);
