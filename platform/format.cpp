// Formatted print: our own small formatter, so every machine prints the same bytes.
#include "platform/format.h"

#include "platform/platform.h"

namespace platform {
namespace {

struct Conversion {
  const char* pattern;  // what follows the "%"
  uint8_t width;        // at least this many places
  uint8_t fill;         // ' ' or '0'
  uint8_t radix;        // 10, 16, or 0 for the literal percent sign
};

constexpr Conversion CONVERSIONS[] = {
    {"1d", 1, ' ', 10}, {"2d", 2, ' ', 10}, {"02d", 2, '0', 10},
    {"3X", 3, ' ', 16}, {"ld", 1, ' ', 10}, {"%", 0, ' ', 0},
};

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Pieces of output gather here and go to the sink when it is full and at the end.
struct Output {
  static constexpr size_t SIZE = 64;
  uint8_t bytes[SIZE];
  size_t used;
  FormatSink sink;
  void* context;

  void put(uint8_t byte) {
    if (used == SIZE) flush();
    bytes[used++] = byte;
  }
  void flush() {
    if (used != 0) sink(context, bytes, used);
    used = 0;
  }
};

// Length of `pattern` when the format continues with it, else 0.
size_t match(const char* format, const char* pattern) {
  size_t n = 0;
  while (pattern[n] != '\0') {
    if (format[n] != pattern[n]) return 0;
    ++n;
  }
  return n;
}

void put_number(Output& out, const Conversion& conversion, int32_t value) {
  const bool negative = conversion.radix == 10 && value < 0;
  // Through unsigned arithmetic, so the most negative value has a magnitude too.
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (negative) magnitude = 0u - magnitude;

  uint8_t digits[10];  // 4294967295 has ten
  size_t count = 0;
  do {
    digits[count++] = static_cast<uint8_t>(HEX_DIGITS[magnitude % conversion.radix]);
    magnitude /= conversion.radix;
  } while (magnitude != 0);

  const size_t length = count + (negative ? 1 : 0);
  size_t padding = length < conversion.width ? conversion.width - length : 0;
  if (conversion.fill == '0') {
    if (negative) out.put('-');
    while (padding-- > 0) out.put('0');
  } else {
    while (padding-- > 0) out.put(' ');
    if (negative) out.put('-');
  }
  while (count > 0) out.put(digits[--count]);
}

}  // namespace

void format_values(const char* format, const int32_t* values, size_t count, FormatSink sink, void* context) {
  Output out{{}, 0, sink, context};
  size_t next_value = 0;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out.put(static_cast<uint8_t>(*p++));
      continue;
    }
    const Conversion* found = nullptr;
    size_t pattern_length = 0;
    for (const Conversion& conversion : CONVERSIONS) {
      pattern_length = match(p + 1, conversion.pattern);
      if (pattern_length != 0) {
        found = &conversion;
        break;
      }
    }
    if (found != nullptr && found->radix == 0) {
      out.put('%');
      p += 1 + pattern_length;
    } else if (found != nullptr && next_value < count) {
      put_number(out, *found, values[next_value++]);
      p += 1 + pattern_length;
    } else {
      out.put('%');  // not a conversion we know, or no value for it: shown as written
      ++p;
    }
  }
  out.flush();
}

}  // namespace platform

namespace {

// Through write text, our own text on standard output, so formatted print needs nothing beyond
// platform.h. A piece holds no zero byte (format and digits have none), so it can end in one.
void to_stdout(void*, const uint8_t* bytes, size_t count) {
  constexpr size_t PIECE = 64;
  char piece[PIECE + 1];
  while (count > 0) {
    const size_t n = count < PIECE ? count : PIECE;
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>(bytes[i]);
    piece[n] = '\0';
    write_text(piece);
    bytes += n;
    count -= n;
  }
}

}  // namespace

void formatted_print_values(const char* format, const int32_t* values, size_t count) {
  platform::format_values(format, values, count, to_stdout, nullptr);
}
