// mfw on Linux: the program on the host machine, with the serial device that MFW_DEVICE names or
// that stands at the port the program selects.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "control/main_sequence.h"
#include "control/options.h"
#include "control/status.h"
#include "entry/accepted_identity.h"
#include "entry/demo_image.h"
#include "image/firmware_image.h"
#include "mfw_commit.h"
#include "platform/posix/console.h"
#include "platform/host/host_machine.h"
#include "platform/host/linux_options.h"
#include "platform/linux/realtime_class.h"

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
  host::HostMachine::Options options;
  const char* device = std::getenv("MFW_DEVICE");
  if (device != nullptr) options.device = device;
  const std::string sudo = host::sudo_hint(std::getenv("SUDO_USER"), device, argc, argv);
  host::write_all(2, sudo.data(), sudo.size());
  if (const char* trace = std::getenv("MFW_TRACE")) options.trace = trace;
  if (const char* kind = std::getenv("MFW_LINE_KIND")) {
    options.line_kind = kind;
    const std::string warning = host::line_kind_warning(kind);
    host::write_all(2, warning.data(), warning.size());
  }
  options.trace_heading = host::trace_heading(argc, argv, facts);
  options.outcome_text = [](uint8_t code) {
    return host::outcome_line(code, status_text(code == 0 ? ST_DOWNLOAD_OK : static_cast<StatusCode>(code)));
  };
  options.realtime = host::realtime_wanted(std::getenv("MFW_REALTIME"));
  options.generated_image = CARRIED_IMAGE_GENERATED;
  options.demo_image_allowed = demo_image_allowed(std::getenv("MFW_DEMO_IMAGE"));
  if (const char* report = std::getenv("MFW_REPORT")) options.report = report;
  if (const char* progress = std::getenv("MFW_PROGRESS_FD")) options.progress_fd = progress;
  options.accepted = accepted_identity();
  record::RunFacts& run = options.record_facts;
  run.version = MFW_VERSION;
  run.commit = MFW_COMMIT;
  run.firmware_name = MFW_FIRMWARE_NAME;
  run.firmware_crc = CARRIED_IMAGE_CRC;
  run.generated_image = CARRIED_IMAGE_GENERATED;
  run.host = host_name();
  run.device_given = options.device;
  run.code_bytes = code_stream_bytes();
  run.accepted_outcome = ST_HANDSHAKE_OK;
  host::HostMachine machine(options);
  const int code = mfw_main(argc, argv);
  if (code == ST_BAD_OPTION) {
    const std::string hint = host::refused_option_hint(refused_argument(argc, argv));
    machine.shutdown();  // the report on standard output first
    host::write_all(2, hint.data(), hint.size());
  }
  machine.exit_with_code(static_cast<uint8_t>(code));
}
