// The two Linux conventions beside the program's DOS-style options: `mfw --version` and
// `mfw --help`. Each counts only as the sole argument; anywhere else the DOS parsing sees it (and
// refuses it as an unknown option), so every DOS-style option keeps its behaviour.
#pragma once

#include <cstdint>

namespace host {

struct BuildFacts {
  const char* version;   // the package's version
  bool generated_image;  // the carried image is our generated one, not the maker's
  uint16_t image_crc;    // the carried code stream's expected CRC-16
};

// Standard input, output and error opened on /dev/null when the process was started with them
// closed; called before any other descriptor is created, so that none of ours (the timer, the
// serial device) is taken for the keyboard or the screen.
void open_missing_standard_descriptors();

// True when the command line is one of the two, after its text went to `out_fd`: the run ends
// there with exit code 0, before anything else (the terminal included) is touched.
bool linux_option(int argc, const char* const* argv, const BuildFacts& facts, int out_fd);

}  // namespace host
