// mfw on Linux: the program on the host machine, with the serial device that MFW_DEVICE names or
// that stands at the port the program selects.
#include <cstdlib>
#include <string>

#include "control/main_sequence.h"
#include "control/options.h"
#include "control/status.h"
#include "entry/demo_image.h"
#include "image/firmware_image.h"
#include "mfw_commit.h"
#include "platform/host/console.h"
#include "platform/host/host_machine.h"
#include "platform/host/linux_options.h"
#include "platform/host/realtime_class.h"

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

}  // namespace

int main(int argc, char** argv) {
  host::open_missing_standard_descriptors();
  const host::BuildFacts facts{MFW_VERSION, CARRIED_IMAGE_GENERATED, CARRIED_IMAGE_CRC, MFW_COMMIT};
  if (host::linux_option(argc, argv, facts, 1)) return 0;
  host::HostMachine::Options options;
  if (const char* device = std::getenv("MFW_DEVICE")) options.device = device;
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
  host::HostMachine machine(options);
  const int code = mfw_main(argc, argv);
  if (code == ST_BAD_OPTION) {
    const std::string hint = host::refused_option_hint(refused_argument(argc, argv));
    machine.shutdown();  // the report on standard output first
    host::write_all(2, hint.data(), hint.size());
  }
  machine.exit_with_code(static_cast<uint8_t>(code));
}
