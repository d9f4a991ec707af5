// One run: options, image check, confirmation, then the port taken over, the five phases, and
// everything given back in the reverse order before the one final report.
#include "control/main_sequence.h"

#include "control/confirm.h"
#include "control/credits.h"
#include "control/options.h"
#include "image/firmware_image.h"
#include "image/image_crc.h"
#include "platform/platform.h"
#include "protocol/config_script.h"
#include "protocol/handshake.h"
#include "protocol/protocol_constants.h"
#include "protocol/transmit.h"
#include "serial/port.h"
#include "serial/queues.h"
#include "serial/ticks.h"

namespace {

constexpr int32_t VERSION_MAJOR = 1;
constexpr int32_t VERSION_MINOR = 7;
// Lets the UART and the modem settle after the port is opened (about 0.66 s).
constexpr uint16_t OPEN_PAUSE_TICKS = 12;
constexpr uint8_t EXIT_DOWNLOAD_OK = 0;

// The handshake selectors of the two transfers, beside their stage codes.
constexpr uint16_t LOADER_SELECTOR = 1;
constexpr uint16_t CODE_SELECTOR = 2;

bool verbose_and_going_on() { return verbose == 1 && run_status == ST_CONTINUE; }

// Each phase has stored its outcome in run_status; the first that fails ends the chain. True only
// when the code's verdict was ST_DOWNLOAD_OK: whatever else the phases met, the run did not succeed.
bool run_phases() {
  if (!look_for_modem(STAGE_LOADER, LOADER_SELECTOR)) return false;
  if (!transmit_loader()) return false;
  if (!wait_for_modem_reset()) return false;
  if (!look_for_modem(STAGE_CODE, CODE_SELECTOR)) return false;
  return transmit_code();
}

}  // namespace

int mfw_main(int argc, const char* const* argv) {
  set_break_checking(0);
  install_break_callback(break_handler);

  for (int i = 1; i < argc; ++i) {
    run_status = parse_option(argv[i]);
    if (run_status != ST_CONTINUE) break;
  }

  if (verbose_and_going_on()) {
    formatted_print("\nOrvandel Modem Software Downloader     Version %1d.%1d\n", VERSION_MAJOR,
                    VERSION_MINOR);
    print_line(MAKER_COPYRIGHT);
    print_line("\nValidation sequence started...");
  }

  // Before anything is taken over, so nothing needs giving back on this early exit.
  if (image_crc() != CARRIED_IMAGE_CRC) {
    run_status = ST_IMAGE_CORRUPT;
    report_status(run_status);
    exit_with_code(static_cast<uint8_t>(ST_IMAGE_CORRUPT));
  }

  if (verbose_and_going_on()) print_line("Validation sequence passed!");

  // A device the platform refuses is told on standard error; with no modem reached, the run ends as
  // a failed handshake does, before the question and with nothing taken over.
  if (run_status == ST_CONTINUE && !port_may_be_used(port_settings.base_address, port_settings.irq)) {
    run_status = ST_HANDSHAKE_FAILED;
  }

  if (run_status == ST_CONTINUE) {
    run_status = (verbose == 1 && skip_confirmation == 0) ? confirm_settings() : ST_PROCEED;

    if (run_status == ST_PROCEED) {
      keyboard_lock_install();
      serial_open();
      pace_ticks.store(OPEN_PAUSE_TICKS, std::memory_order_release);
      wait_for_countdown(pace_ticks);

      const bool downloaded = run_phases();

      if (verbose == 1) {
        print_line("");
        set_cursor_shape(CURSOR_NORMAL);  // the transfers hide it
      }
      if (downloaded) run_config_script();
      serial_close();
      keyboard_lock_restore();
    }
  }

  report_status(run_status);
  set_break_checking(1);
  return exit_code_for(run_status);
}

uint8_t exit_code_for(StatusCode status) {
  if (status == ST_DOWNLOAD_OK) return EXIT_DOWNLOAD_OK;
  const auto code = static_cast<uint8_t>(status & 0xFF);
  // A status whose low byte is 0 (a modem byte 0 where a verdict belongs) would read as success.
  return code == 0 ? static_cast<uint8_t>(ST_UNKNOWN_MESSAGE) : code;
}

void program_reset() {
  options_reset();
  port_reset();
  queues_reset();
  ticks_reset();
  handshake_reset();
  image_reset();
  status_reset();
}
