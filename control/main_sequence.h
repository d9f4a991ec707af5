// One run of the program, from the command line to the exit code.
#pragma once

#include <cstdint>

#include "control/status.h"

// The program's entry: argument 0 is the program's own name and is not examined. Returns the exit
// code (the image check exits at once through exit_with_code instead).
int mfw_main(int argc, const char* const* argv);

// Exit code for a final status: 0 after a download, 31 for a status whose low byte is 0 (a failed
// run never exits 0), otherwise the status itself (its low byte).
uint8_t exit_code_for(StatusCode status);

// Every module's static state back to its value at program start; for runs after the first in one
// process (tests).
void program_reset();
