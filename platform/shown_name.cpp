/*
 * Turns a name into one that is safe to show on a terminal. Printable ASCII and well-formed UTF-8
 * characters pass as they are. Control bytes, DEL, bytes of malformed UTF-8, and C1 controls
 * encoded in UTF-8 each become \xHH, one per byte.
 */
#include "platform/shown_name.h"

#include <cstdint>

namespace platform {

namespace {

constexpr uint32_t C1_FIRST = 0x80, C1_LAST = 0x9F;

void escape(std::string& shown, uint8_t byte) {
  static const char digits[] = "0123456789ABCDEF";
  shown += "\\x";
  shown += digits[byte >> 4];
  shown += digits[byte & 0xF];
}

// The length of the well-formed UTF-8 character at `at` (its code point in `code`), or 0.
size_t utf8_length(const std::string& text, size_t at, uint32_t* code) {
  const auto lead = static_cast<uint8_t>(text[at]);
  size_t length = 0;
  uint32_t least = 0;
  // Leads 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only exceed
  // U+10FFFF, so both are refused here.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    least = 0x80;
    *code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    least = 0x800;
    *code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    least = 0x10000;
    *code = lead & 0x07u;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    *code = *code << 6 | (next & 0x3Fu);
  }
  const bool surrogate = *code >= 0xD800 && *code <= 0xDFFF;
  // Overlong encodings (below `least`), code points past U+10FFFF and surrogates all count as
  // malformed.
  return *code < least || *code > 0x10FFFF || surrogate ? 0 : length;
}

}  // namespace

std::string shown_name(const std::string& name) {
  std::string shown;
  for (size_t at = 0; at < name.size();) {
    const auto byte = static_cast<uint8_t>(name[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += name[at++];
      continue;
    }
    uint32_t code = 0;
    // Bytes below 0x80 reaching here are ASCII controls or DEL, escaped singly.
    const size_t length = byte < 0x80 ? 0 : utf8_length(name, at, &code);
    if (length == 0 || (code >= C1_FIRST && code <= C1_LAST)) {
      // For example, bytes C2 85 decode to U+0085, a C1 control of length 2, so both are escaped:
      // \xC2\x85.
      const size_t end = at + (length == 0 ? 1 : length);
      for (; at < end; ++at) escape(shown, static_cast<uint8_t>(name[at]));
      continue;
    }
    shown.append(name, at, length);
    at += length;
  }
  return shown;
}

}  // namespace platform
