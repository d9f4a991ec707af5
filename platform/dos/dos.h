// What DOS gives the program's entry beyond platform.h: the start of the run.
#pragma once

// Notes the screen as the program found it and splits the PSP's command tail into arguments (the
// program's name first); the count, with the list in `argv`.
int dos_start(const char* const** argv);
