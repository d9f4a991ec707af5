// Text files read the way DOS reads them in text mode, over the machine's raw byte reads.
#include "platform/file_bytes.h"
#include "platform/platform.h"

namespace {

constexpr int CTRL_Z = 0x1A;  // DOS end-of-file mark
constexpr int END_OF_FILE = -1;

// Files whose 0x1A has been read: they stay at their end, whatever bytes lie behind the mark.
constexpr size_t ENDED_SLOTS = 8;
FileHandle ended_files[ENDED_SLOTS] = {NO_FILE, NO_FILE, NO_FILE, NO_FILE,
                                       NO_FILE, NO_FILE, NO_FILE, NO_FILE};

FileHandle* ended_slot(FileHandle file) {
  for (FileHandle& slot : ended_files) {
    if (slot == file) return &slot;
  }
  return nullptr;
}

void mark_ended(FileHandle file) {
  if (ended_slot(file) != nullptr) return;
  if (FileHandle* free_slot = ended_slot(NO_FILE)) *free_slot = file;
}

void forget_ended(FileHandle file) {
  if (FileHandle* slot = ended_slot(file)) *slot = NO_FILE;
}

}  // namespace

FileHandle open_text_file(const char* name) {
  const FileHandle file = platform::file_open(name);
  if (file != NO_FILE) forget_ended(file);  // a handle number left over from another file
  return file;
}

bool read_line(FileHandle file, char* buffer, uint16_t size) {
  if (file == NO_FILE || size < 2 || ended_slot(file) != nullptr) return false;
  uint16_t length = 0;
  bool at_end = false;
  while (length < size - 1) {
    const int byte = platform::file_read_byte(file);
    if (byte == CTRL_Z) {
      mark_ended(file);
      at_end = true;
      break;
    }
    if (byte == END_OF_FILE) {
      at_end = true;
      break;
    }
    if (byte == '\r') continue;
    buffer[length++] = static_cast<char>(byte);
    if (byte == '\n') break;
  }
  if (at_end && length == 0) return false;
  buffer[length] = '\0';
  return true;
}

uint16_t read_bytes(FileHandle file, uint8_t* buffer, uint16_t size) {
  if (file == NO_FILE) return 0;
  uint16_t count = 0;
  for (int byte = 0; count < size && (byte = platform::file_read_byte(file)) != END_OF_FILE; ++count)
    buffer[count] = static_cast<uint8_t>(byte);
  return count;
}

void close_file(FileHandle file) {
  if (file == NO_FILE) return;
  forget_ended(file);
  platform::file_close(file);
}
