// mfw on Windows: the program on the Windows machine, with the COM port that MFW_DEVICE names or
// that stands at the address the program selects.
#include "control/main_sequence.h"
#include "control/status.h"
#include "entry/accepted_identity.h"
#include "image/firmware_image.h"
#include "mfw_commit.h"
#include "platform/realtime/run_config.h"
#include "platform/realtime/run_texts.h"
#include "platform/win/win_machine.h"

int main(int argc, char** argv) {
  const realtime::BuildFacts facts{MFW_VERSION, CARRIED_IMAGE_GENERATED, CARRIED_IMAGE_CRC, MFW_COMMIT,
                                   MFW_FIRMWARE_NAME};
  const realtime::RunConfig config = realtime::read_run_config();
  win::WinEnds::Options ends;
  ends.device = config.device.value_or("");
  ends.realtime = config.realtime;
  realtime::RealtimeMachine::Options options = realtime::machine_options(config);
  options.trace_heading = realtime::trace_heading(argc, argv, facts);
  options.outcome_text = [](uint8_t code) {
    return realtime::outcome_line(code,
                                  status_text(code == 0 ? ST_DOWNLOAD_OK : static_cast<StatusCode>(code)));
  };
  options.generated_image = CARRIED_IMAGE_GENERATED;
  options.accepted = accepted_identity();
  win::WinMachine machine(ends, options);
  const int code = mfw_main(argc, argv);
  machine.exit_with_code(static_cast<uint8_t>(code));
}
