// The texts about a run that mfw says the same on Linux and on Windows: what the build is, the
// trace's heading, and the outcome on one line for the trace's end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace realtime {

struct BuildFacts {
  const char* version;             // the package's version
  bool generated_image;            // the carried image is our generated one, not the maker's
  uint16_t image_crc;              // the carried code stream's expected CRC-16
  const char* commit;              // the commit built from, "" when not built from a git checkout
  const char* firmware_name = "";  // the build's name for its firmware (MFW_FIRMWARE_NAME); "" none
};

// A text for one line of our own: control characters and bytes above ASCII as \xNN.
std::string escaped(const std::string& text);
// As a shell would need it typed, so a support engineer can run the same command.
std::string shell_word(const std::string& word);

// "built from commit 3f2c1a9e5b7d", or that it was not built from a git checkout.
std::string commit_text(const BuildFacts& facts);
// "acme-x2, the maker's firmware, code CRC-16 0x1D0F"; without a name, what it is alone.
std::string firmware_text(const BuildFacts& facts);

// The trace's heading: the program and its commit, the firmware and its CRC, the command line.
std::vector<std::string> trace_heading(int argc, const char* const* argv, const BuildFacts& facts);

// The final report of a run that ended with `code`, on one line: `message` is the message table's
// text of its status ("%02d" for the number, its own line ends).
std::string outcome_line(uint8_t code, const char* message);

}  // namespace realtime
