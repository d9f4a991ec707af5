// MFW.EXE: the program on a real PC under DOS, through platform/dos.
#include <cstdint>

#include "control/main_sequence.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

// start.S calls this with the segments set up and .bss cleared.
extern "C" [[noreturn]] void dos_main() {
  const char* const* argv = nullptr;
  const int argc = dos_start(&argv);
  exit_with_code(static_cast<uint8_t>(mfw_main(argc, argv)));
}
