/*
 * Open files live as slots in a growable vector, and a handle is a slot's index. Reads are served
 * from each slot's chunk, which is refilled from the FileSource, and close frees a slot by setting
 * its file to -1.
 */
#include "platform/file_table.h"

#include <algorithm>

namespace platform {

FileHandle FileTable::open(const char* name) {
  const intptr_t file = source_.open(name);
  if (file < 0) return NO_FILE;
  // The first closed slot is reused, so a handle number can come back for another file after a
  // close.
  auto free = std::find_if(slots_.begin(), slots_.end(), [](const OpenFile& f) { return f.file < 0; });
  if (free == slots_.end()) free = slots_.insert(slots_.end(), OpenFile{});
  free->file = file;
  free->position = 0;
  free->length = 0;
  return static_cast<FileHandle>(free - slots_.begin());
}

FileTable::OpenFile* FileTable::slot(FileHandle file) {
  if (file < 0 || static_cast<size_t>(file) >= slots_.size() || slots_[static_cast<size_t>(file)].file < 0)
    return nullptr;
  return &slots_[static_cast<size_t>(file)];
}

int FileTable::read_byte(FileHandle file) {
  OpenFile* f = slot(file);
  if (f == nullptr) return -1;
  // Position equals length both right after open (0 and 0) and once a chunk is used up; a 700-byte
  // file is read as 512 bytes, then 188.
  if (f->position == f->length) {
    const long n = source_.read(f->file, f->buffer, sizeof f->buffer);
    if (n <= 0) return -1;
    f->position = 0;
    f->length = static_cast<size_t>(n);
  }
  return f->buffer[f->position++];
}

void FileTable::close(FileHandle file) {
  OpenFile* f = slot(file);
  if (f == nullptr) return;
  source_.close(f->file);
  f->file = -1;
}

void FileTable::close_all() {
  for (size_t i = 0; i < slots_.size(); ++i) close(static_cast<FileHandle>(i));
}

}  // namespace platform
