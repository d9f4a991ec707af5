// mfw on Windows: the program on the Windows machine, with the COM port that MFW_DEVICE names or
// that stands at the address the program selects.
#include "control/main_sequence.h"
#include "entry/accepted_identity.h"
#include "image/firmware_image.h"
#include "platform/realtime/run_config.h"
#include "platform/win/win_machine.h"

int main(int argc, char** argv) {
  const realtime::RunConfig config = realtime::read_run_config();
  win::WinEnds::Options ends;
  ends.device = config.device.value_or("");
  ends.realtime = config.realtime;
  realtime::RealtimeMachine::Options options = realtime::machine_options(config);
  options.generated_image = CARRIED_IMAGE_GENERATED;
  options.accepted = accepted_identity();
  win::WinMachine machine(ends, options);
  const int code = mfw_main(argc, argv);
  machine.exit_with_code(static_cast<uint8_t>(code));
}
