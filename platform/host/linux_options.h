// The two Linux conventions beside the program's DOS-style options: `mfw --version` and
// `mfw --help`. Each counts only as the sole argument; anywhere else the DOS parsing sees it (and
// refuses it as an unknown option), so every DOS-style option keeps its behaviour. Also the texts
// a Linux user gets on standard error beside the program's own: the hint after a refused option
// that was meant as a device or a Unix-style option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/realtime/run_texts.h"

namespace host {

using realtime::BuildFacts;

// Standard input, output and error opened on /dev/null when the process was started with them
// closed; called before any other descriptor is created, so that none of ours (the timer, the
// serial device) is taken for the keyboard or the screen.
void open_missing_standard_descriptors();

// True when the command line is one of the two, after its text went to `out_fd`: the run ends
// there with exit code 0, before anything else (the terminal included) is touched.
bool linux_option(int argc, const char* const* argv, const BuildFacts& facts, int out_fd);

// The line (with its line end) for standard error after `argument` was refused as an unknown
// option, when it looks like a device path or a dash option: how the device is chosen and where the
// options are listed. Empty for anything else (a mistyped /x needs no lecture).
std::string refused_option_hint(const char* argument);

// The line for standard error when MFW_LINE_KIND holds `value`, which is none of the kinds; empty
// when it is one.
std::string line_kind_warning(const std::string& value);

// The line (with its line end) for standard error when the run was started through sudo without
// MFW_DEVICE: sudo drops it from the environment, so the port's own tty would be used. `argv` is
// the command line, shown as the one to type instead. Empty when there is nothing to say.
std::string sudo_hint(const char* sudo_user, const char* device, int argc, const char* const* argv);

}  // namespace host
