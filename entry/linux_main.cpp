// mfw on Linux: the program on the host machine, with the serial device that MFW_DEVICE names or
// that stands at the port the program selects.
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include "control/main_sequence.h"
#include "control/options.h"
#include "control/status.h"
#include "entry/accepted_identity.h"
#include "image/firmware_image.h"
#include "mfw_commit.h"
#include "platform/posix/console.h"
#include "platform/linux/host_machine.h"
#include "platform/linux/linux_options.h"
#include "platform/linux/realtime_class.h"
#include "platform/realtime/run_config.h"
#include "platform/realtime/run_texts.h"
#include "platform/realtime/run_sentences.h"

namespace {

// The argument the option loop refused: the loop again, now that the run is over (up to a refusal
// it prints nothing).
const char* refused_argument(int argc, const char* const* argv) {
  options_reset();
  for (int i = 1; i < argc; ++i) {
    if (parse_option(argv[i]) != ST_CONTINUE) return argv[i];
  }
  return "";
}

uint32_t code_stream_bytes() {
  uint32_t total = 0;
  for (const uint16_t length : CARRIED_IMAGE.code.length) total += length;
  return total;
}

// A reason for standard error, said in the real-time machine's words; none: nothing to say.
void tell(const std::optional<realtime::RunReason>& reason) {
  if (!reason) return;
  const std::string line = realtime::run_sentence(*reason);
  host::write_all(2, line.data(), line.size());
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

}  // namespace

int main(int argc, char** argv) {
  host::open_missing_standard_descriptors();
  const host::BuildFacts facts{MFW_VERSION, CARRIED_IMAGE_GENERATED, CARRIED_IMAGE_CRC, MFW_COMMIT,
                               MFW_FIRMWARE_NAME};
  if (host::linux_option(argc, argv, facts, 1)) return 0;
  const realtime::RunConfig config = realtime::read_run_config();
  tell(host::sudo_reason(config.sudo_user ? config.sudo_user->c_str() : nullptr,
                         config.device ? config.device->c_str() : nullptr, argc, argv));
  host::LinuxEnds::Options ends;
  ends.device = config.device.value_or("");
  ends.realtime = config.realtime;
  if (config.line_kind) {
    ends.line_kind = *config.line_kind;
    tell(host::line_kind_reason(ends.line_kind));
  }
  realtime::RealtimeMachine::Options options = realtime::machine_options(config);
  options.trace_heading = realtime::trace_heading(argc, argv, facts);
  options.outcome_text = [](uint8_t code) {
    return realtime::outcome_line(code,
                                  status_text(code == 0 ? ST_DOWNLOAD_OK : static_cast<StatusCode>(code)));
  };
  options.generated_image = CARRIED_IMAGE_GENERATED;
  options.accepted = accepted_identity();
  // Filled field by field: GCC 12's -O3 takes a braced empty RunFacts for an uninitialised one.
  host::RecordSetup record;
  record.report = config.report;
  record.progress_fd = config.progress_fd;
  record::RunFacts& run = record.facts;
  run.version = MFW_VERSION;
  run.commit = MFW_COMMIT;
  run.firmware_name = MFW_FIRMWARE_NAME;
  run.firmware_crc = CARRIED_IMAGE_CRC;
  run.generated_image = CARRIED_IMAGE_GENERATED;
  run.host = host_name();
  run.device_given = ends.device;
  run.code_bytes = code_stream_bytes();
  run.accepted_outcome = ST_HANDSHAKE_OK;
  host::HostMachine machine(ends, options, record);
  const int code = mfw_main(argc, argv);
  if (code == ST_BAD_OPTION) {
    const std::optional<realtime::RunReason> meant =
        host::refused_option_reason(refused_argument(argc, argv));
    machine.shutdown();  // the report on standard output first
    tell(meant);
  }
  machine.exit_with_code(static_cast<uint8_t>(code));
}
