// The Windows side of private_file.h. A device is known by its name before anything is opened, since
// opening a COM port acts on it: a reserved DOS name in any directory and with any extension ("COM1",
// "c:\logs\com1.txt", "LPT2:"), and a path in the device namespaces (\\.\, \\?\ but for a drive or a
// share, \??\). After the open the handle must be a disk file, or NUL.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cstring>

#include "platform/trace/private_file.h"

namespace wire {

namespace {

// The devices Windows puts in every directory. The digits include the code page's ¹ ² ³, which
// Windows reads as 1, 2 and 3.
constexpr const char* DEVICE_NAMES[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
constexpr const char* NUMBERED_DEVICES[] = {"COM", "LPT"};
constexpr char DEVICE_DIGITS[] = "123456789\xB9\xB2\xB3";

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The reserved name the path's last part stands for, upper-case; empty when it is none. Windows
// ignores what follows the name from a dot or a colon on, and spaces before them.
std::string reserved_name(const std::string& path) {
  size_t from = path.size();
  while (from > 0 && !is_separator(path[from - 1])) --from;
  if (from == 0 && path.size() >= 2 && path[1] == ':') from = 2;  // "c:com1"
  std::string name;
  for (size_t i = from; i < path.size() && path[i] != '.' && path[i] != ':'; ++i) {
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(path[i])));
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (const char* device : DEVICE_NAMES) {
    if (name == device) return name;
  }
  for (const char* prefix : NUMBERED_DEVICES) {
    if (name.size() == 4 && name.compare(0, 3, prefix) == 0 && name[3] != 0 &&
        std::strchr(DEVICE_DIGITS, name[3]) != nullptr)
      return name;
  }
  return "";
}

// \\.\ is the device namespace itself; \\?\ and \??\ lead to one too unless a drive ("\\?\C:\")
// or a share ("\\?\UNC\") follows.
bool in_device_namespace(const std::string& path) {
  if (path.size() < 4 || !is_separator(path[0]) || !is_separator(path[3])) return false;
  const bool dot = is_separator(path[1]) && path[2] == '.';
  const bool question = (is_separator(path[1]) || path[1] == '?') && path[2] == '?';
  if (dot) return true;
  if (!question) return false;
  const std::string rest = path.substr(4);
  const bool drive = rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
                     rest[1] == ':' && is_separator(rest[2]);
  const bool share = rest.size() >= 4 && _strnicmp(rest.c_str(), "UNC", 3) == 0 && is_separator(rest[3]);
  return !drive && !share;
}

// Empty when the path may be opened, otherwise why not. `nul` is set for the null device.
std::string refusal_by_name(const std::string& path, bool* nul) {
  *nul = false;
  if (in_device_namespace(path)) return "it is a device path, not a file";
  const std::string device = reserved_name(path);
  if (device == "NUL") {
    *nul = true;
    return "";
  }
  if (!device.empty()) return "it is the device " + device + ", not a file";
  // Wine lets a Unix device be named as a file (Z:\dev\ttyS0) and cannot describe it without
  // opening it: the look fails with "invalid parameter", where a missing file is "not found".
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_INVALID_PARAMETER)
    return "it is a device, not a file";
  return "";
}

// Empty when the opened handle is a disk file of its own (not a link or junction) or NUL.
std::string refusal_of_handle(HANDLE h, bool nul) {
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_CHAR && nul) return "";
  if (type == FILE_TYPE_CHAR) return "it is a device, not a file";
  if (type == FILE_TYPE_PIPE) return "it is a pipe, not a file";
  if (type != FILE_TYPE_DISK) return "it is not a regular file";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return windows_words(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a symbolic link or junction";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "it is a directory";
  return "";
}

}  // namespace

std::string windows_words(unsigned long error) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                 MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  std::string words(text, n);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
    words.pop_back();
  return words.empty() ? "Windows error " + std::to_string(error) : words;
}

PrivateFile open_private_file(const std::string& path, Existing existing) {
  PrivateFile file;
  bool nul = false;
  file.problem = refusal_by_name(path, &nul);
  if (!file.problem.empty()) return file;
  // Opened as it is, never through a link at its end; created or kept, and emptied only once it is
  // known to be a file of ours. Appending asks for no other right, so every write lands at the end.
  const DWORD access = existing == Existing::appended ? FILE_APPEND_DATA : GENERIC_WRITE;
  HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    file.problem = windows_words(GetLastError());
    return file;
  }
  file.problem = refusal_of_handle(h, nul);
  if (file.problem.empty() && !nul && existing == Existing::emptied && !SetEndOfFile(h))
    file.problem = windows_words(GetLastError());
  // The descriptor owns the handle from here: closing it closes the handle.
  const int fd =
      file.problem.empty() ? _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY) : -1;
  if (fd < 0) {
    if (file.problem.empty()) file.problem = std::strerror(errno);
    CloseHandle(h);
    return file;
  }
  file.fd = fd;
  return file;
}

}  // namespace wire
