// The two Linux conventions beside the program's DOS-style options: `mfw --version` and
// `mfw --help`. Each counts only as the sole argument; anywhere else the DOS parsing sees it (and
// refuses it as an unknown option), so every DOS-style option keeps its behaviour. Also what a Linux
// user is told on standard error beside the program's own, as reasons the real-time machine's
// sentences say (run_sentences.h): a refused option that was meant as a device or a Unix-style
// option, an unknown line kind, a run through sudo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/realtime/run_sentences.h"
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

// What `argument`, refused as an unknown option, was meant as, when it looks like a device path or a
// dash option; none for anything else (a mistyped /x needs no lecture).
std::optional<realtime::RunReason> refused_option_reason(const char* argument);

// MFW_LINE_KIND holds `value`, which is none of the kinds; none when it is one.
std::optional<realtime::RunReason> line_kind_reason(const std::string& value);

// The run was started through sudo without MFW_DEVICE: sudo drops it from the environment, so the
// port's own tty would be used. `argv` is the command line, shown as the one to type instead. None
// when there is nothing to say.
std::optional<realtime::RunReason> sudo_reason(const char* sudo_user, const char* device, int argc,
                                               const char* const* argv);

}  // namespace host
