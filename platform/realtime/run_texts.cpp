#include "platform/realtime/run_texts.h"

#include <cstdio>

namespace realtime {

std::string escaped(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// As a shell would need it typed, so a support engineer can run the same command; a byte that is not
// printable ASCII shows as \xNN (then it cannot be typed as it stands, but it can be read).
std::string shell_word(const std::string& word) {
  const char* const plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/=.,_-+:@%";
  if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      const unsigned char byte = static_cast<unsigned char>(c);
      out += byte >= 0x20 && byte < 0x7F ? std::string(1, c) : escaped(std::string(1, c));
    }
  }
  return out + "'";
}

std::string commit_text(const BuildFacts& facts) {
  return facts.commit[0] != 0 ? std::string("built from commit ") + facts.commit
                              : "not built from a git checkout";
}

std::string firmware_text(const BuildFacts& facts) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "0x%04X", static_cast<unsigned>(facts.image_crc));
  const std::string what = facts.generated_image
                               ? "generated demonstration image (filler data, not a maker's firmware)"
                               : "the maker's firmware";
  const std::string name = facts.firmware_name != nullptr ? facts.firmware_name : "";
  return (name.empty() ? what : escaped(name) + ", " + what) + ", code CRC-16 " + crc;
}

std::vector<std::string> trace_heading(int argc, const char* const* argv, const BuildFacts& facts) {
  std::string command = "mfw";
  for (int i = 1; i < argc; ++i) {
    command += ' ';
    command += shell_word(argv[i]);  // appended, not "a" + b: GCC 12 at -O3 misreads that as overlapping
  }
  return {std::string("program: mfw ") + facts.version + ", " + commit_text(facts),
          "firmware: " + firmware_text(facts), "command line: " + command};
}

std::string outcome_line(uint8_t code, const char* message) {
  const int status = code == 0 ? 20 : code;  // the download's success ends with 0
  std::string text = message;
  const size_t number = text.find("%02d");
  if (number != std::string::npos) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02d", status);
    text.replace(number, 4, digits);
  }
  std::string line;
  for (const char c : text) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += " / ";
    }
  }
  line.erase(0, line.find_first_not_of(' '));
  while (!line.empty() && (line.back() == ' ' || line.back() == '/')) line.pop_back();
  return line;
}

}  // namespace realtime
