// The system shell.
#pragma once

// Runs one command line through the platform's shell and waits for it. Returns the
// shell's exit status, or a negative value when the shell could not be started.
int shell_run(const char* command);
