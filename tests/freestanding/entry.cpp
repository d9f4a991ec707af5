// Where the freestanding link starts: the program's own entry, then its exit code to DOS.
#include "control/main_sequence.h"
#include "platform/platform.h"

extern "C" [[noreturn]] void _start() {
  static const char* const ARGUMENTS[] = {"MFW.EXE", nullptr};
  exit_with_code(static_cast<uint8_t>(mfw_main(1, ARGUMENTS)));
}
