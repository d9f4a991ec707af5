// mfw on Linux: the program on the host machine, with the serial device that MFW_DEVICE names or
// that stands at the port the program selects.
#include <cstdlib>
#include <string>

#include "control/main_sequence.h"
#include "image/firmware_image.h"
#include "platform/host/host_machine.h"
#include "platform/host/linux_options.h"
#include "platform/host/realtime_class.h"

int main(int argc, char** argv) {
  host::open_missing_standard_descriptors();
  if (host::linux_option(argc, argv, {MFW_VERSION, CARRIED_IMAGE_GENERATED, CARRIED_IMAGE_CRC}, 1)) return 0;
  host::HostMachine::Options options;
  if (const char* device = std::getenv("MFW_DEVICE")) options.device = device;
  if (const char* trace = std::getenv("MFW_TRACE")) options.trace = trace;
  if (const char* kind = std::getenv("MFW_LINE_KIND")) options.line_kind = kind;
  options.realtime = host::realtime_wanted(std::getenv("MFW_REALTIME"));
  options.generated_image = CARRIED_IMAGE_GENERATED;
  const char* demo = std::getenv("MFW_DEMO_IMAGE");
  options.demo_image_allowed = demo != nullptr && std::string(demo) == "1";
  host::HostMachine machine(options);
  const int code = mfw_main(argc, argv);
  machine.exit_with_code(static_cast<uint8_t>(code));
}
