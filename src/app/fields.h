// Text fields of comma-separated answer lines ("+EUICC: 0,0,1").
#pragma once

// Moves the cursor past the first ':'; -1 (cursor cleared) when there is none.
int tok_start(char** cursor);
// Cuts the next field in place and returns it, or null at the end.
char* tok_next(char** cursor);
// Reads the next field as a decimal integer into out; -1 when no digit was read.
int tok_next_int(char** cursor, int* out);
// Reads a leading decimal number as the phone's 32-bit strtol does: out-of-range
// values stick at INT_MIN or INT_MAX instead of wrapping. *end as for strtol.
int decimal_int(const char* text, char** end);
