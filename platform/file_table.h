// The program's open files as both machines keep them: a handle is a slot of the table, and each
// file is read a chunk at a time. The files themselves are the machine's (a folder, a back end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Where the files come from: open (-1: it cannot be opened), read (0: end; -1: error), close.
class FileSource {
 public:
  virtual intptr_t open(const char* name) = 0;
  virtual long read(intptr_t file, uint8_t* bytes, size_t count) = 0;
  virtual void close(intptr_t file) = 0;

 protected:
  ~FileSource() = default;
};

class FileTable {
 public:
  explicit FileTable(FileSource& source) : source_(source) {}
  FileHandle open(const char* name);
  int read_byte(FileHandle file);  // -1 at the end, on an error, or for a handle not open
  void close(FileHandle file);     // a handle not open is accepted and does nothing
  void close_all();

 private:
  struct OpenFile {
    static constexpr size_t CHUNK = 512;
    intptr_t file = -1;
    uint8_t buffer[CHUNK] = {};
    size_t position = 0;
    size_t length = 0;
  };
  OpenFile* slot(FileHandle file);

  FileSource& source_;
  std::vector<OpenFile> slots_;
};

}  // namespace platform
