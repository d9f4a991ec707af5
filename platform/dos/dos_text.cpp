#include "platform/dos/dos_text.h"

namespace dos_text {

bool block_holds(ByteAt byte_at, const void* block, uint16_t size, const char* entry) {
  uint16_t at = 0;
  while (at < size && byte_at(block, at) != 0) {
    uint16_t i = 0;
    while (entry[i] != '\0' &&
           byte_at(block, static_cast<uint16_t>(at + i)) == static_cast<uint8_t>(entry[i])) {
      ++i;
    }
    if (entry[i] == '\0' && byte_at(block, static_cast<uint16_t>(at + i)) == 0) return true;
    while (at < size && byte_at(block, at) != 0) ++at;
    ++at;
  }
  return false;
}

int split_tail(char* tail, uint8_t length, const char** arguments, int count, int most) {
  // Every separator is cut, also past a full list, so that the last piece taken ends where it should.
  for (uint8_t i = 0; i < length; ++i) {
    if (tail[i] == ' ' || tail[i] == '\t' || tail[i] == '\r') {
      tail[i] = '\0';
    } else if ((i == 0 || tail[i - 1] == '\0') && count < most) {
      arguments[count++] = &tail[i];
    }
  }
  return count;
}

}  // namespace dos_text
