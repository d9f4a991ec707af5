// mfw on Windows: the program on the Windows machine, with the COM port that MFW_DEVICE names or
// that stands at the address the program selects.
#include <cstdlib>
#include <string>

#include "control/main_sequence.h"
#include "entry/accepted_identity.h"
#include "image/firmware_image.h"
#include "platform/win/run_priority.h"
#include "platform/win/win_machine.h"

int main(int argc, char** argv) {
  win::WinMachine::Options options;
  if (const char* device = std::getenv("MFW_DEVICE")) options.device = device;
  options.generated_image = CARRIED_IMAGE_GENERATED;
  const char* demo = std::getenv("MFW_DEMO_IMAGE");
  options.demo_image_allowed = demo != nullptr && std::string(demo) == "1";
  options.realtime = win::realtime_wanted(std::getenv("MFW_REALTIME"));
  options.accepted = accepted_identity();
  win::WinMachine machine(options);
  const int code = mfw_main(argc, argv);
  machine.exit_with_code(static_cast<uint8_t>(code));
}
