// The handshake with the modem's download mode and the wait through its flash erase.
#include "protocol/handshake.h"

#include "control/status.h"
#include "control/options.h"
#include "platform/platform.h"
#include "protocol/protocol_constants.h"
#include "serial/port.h"
#include "serial/queues.h"
#include "serial/ticks.h"

int16_t platform_accepted = 0;
int16_t country_accepted = 0;
uint8_t handshake_reply[5] = {};

namespace {

// Positions of handshake_reply.
constexpr uint8_t REPLY_ACK = 0;
constexpr uint8_t REPLY_COUNTRY = 1;
constexpr uint8_t REPLY_PLATFORM = 2;
constexpr uint8_t REPLY_MUST_BE_ZERO = 3;
constexpr uint8_t REPLY_COUNT = 5;

// Ticks: the whole handshake, the drain after the probe, the time between two progress dots.
constexpr uint16_t HANDSHAKE_LIMIT_TICKS = 180;
constexpr uint16_t PROBE_DRAIN_TICKS = 2;
constexpr uint16_t DOT_TICKS = 18;
// Each erase report must come within five minutes, far beyond any real erase: a modem that died,
// or one still in its loader from an interrupted run (it ignores stage code 2), ends the phase.
constexpr uint16_t ERASE_REPORT_LIMIT_TICKS = 5460;

// The selector that picks CONFIRMATION_2; any other value picks CONFIRMATION_1.
constexpr uint16_t SELECTOR_CONFIRMATION_2 = 2;

constexpr char LOOKING_TEXT[] = "  Looking for modem...";
constexpr uint8_t DOT = '.';

// How many identity bytes the last handshake received, for telling the platform what came.
uint8_t identity_received = 0;

bool is_ack_value(uint8_t byte) {
  for (uint8_t value : ACK_VALUES) {
    if (byte == value) return true;
  }
  return false;
}

bool is_platform_code(uint8_t code) {
  for (uint16_t value : PLATFORM_CODES) {
    if (code == value) return true;
  }
  return false;
}

bool is_country_code(uint8_t code) {
  for (uint16_t value : COUNTRY_CODES) {
    if (code == value) return true;
  }
  return false;
}

void use_divisor(uint8_t divisor) {
  port_settings.divisor = divisor;
  serial_set_divisor();
}

// The platform hears what the modem reported and how the handshake judged it.
void tell_identity(uint16_t stage) {
  ModemIdentity identity{};
  identity.stage = static_cast<uint8_t>(stage);
  identity.acknowledgement = handshake_reply[REPLY_ACK];
  identity.identity_count = identity_received;
  for (uint8_t i = 0; i < sizeof identity.identity; ++i)
    identity.identity[i] = handshake_reply[REPLY_COUNTRY + i];
  identity.outcome = run_status;
  tell_modem_identity(identity);
}

void send_bytes(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    (void)serial_send(bytes[i]);
  }
}

}  // namespace

StatusCode modem_handshake(uint16_t stage, uint16_t selector) {
  // An XOFF that came late in the loader, with its XON after recognition was off, must not keep
  // the wake-up sequence from going out.
  tx_release();
  for (uint8_t& byte : handshake_reply) byte = 0;
  identity_received = 0;
  timeout_ticks.store(HANDSHAKE_LIMIT_TICKS, std::memory_order_release);

  send_bytes(WAKEUP_SEQUENCE, sizeof WAKEUP_SEQUENCE);

  uint8_t byte = 0;
  while (read_before_timeout(&byte)) {
    if (is_ack_value(byte)) {
      handshake_reply[REPLY_ACK] = byte;
      break;
    }
  }

  // The rate probe runs even without an acknowledgement; the limit is then over and the echo wait
  // ends at once.
  const uint8_t user_divisor = port_settings.divisor;
  use_divisor(PROBE_SEND_DIVISOR);
  (void)serial_send(PROBE_BYTE);
  delay_ticks.store(PROBE_DRAIN_TICKS, std::memory_order_release);
  for (;;) {
    while (serial_read(&byte)) {
    }
    if (delay_ticks.load(std::memory_order_acquire) == 0) break;
    wait_for_interrupt();
  }
  use_divisor(PROBE_LISTEN_DIVISOR);
  const bool echoed = read_before_timeout(&byte);
  const bool probe_passed =
      echoed && byte == PROBE_BYTE && timeout_ticks.load(std::memory_order_acquire) != 0;

  use_divisor(user_divisor);
  if (!probe_passed) {
    wait_for_countdown(timeout_ticks);
    return ST_HANDSHAKE_FAILED;
  }

  for (uint8_t position = REPLY_COUNTRY; position < REPLY_COUNT; ++position) {
    if (!read_before_timeout(&handshake_reply[position])) break;
    ++identity_received;
  }

  if (is_platform_code(handshake_reply[REPLY_PLATFORM])) platform_accepted = 1;
  if (handshake_reply[REPLY_COUNTRY] == COUNTRY_WILDCARD || is_country_code(handshake_reply[REPLY_COUNTRY])) {
    country_accepted = 1;
  }

  if (platform_accepted == 1 && country_accepted == 1 && handshake_reply[REPLY_MUST_BE_ZERO] == 0) {
    (void)serial_send(static_cast<uint8_t>(stage));  // its low byte
    send_bytes(selector == SELECTOR_CONFIRMATION_2 ? CONFIRMATION_2 : CONFIRMATION_1, sizeof CONFIRMATION_1);
    return ST_HANDSHAKE_OK;
  }
  (void)serial_send(REFUSAL_BYTE);
  if (platform_accepted == 0) return ST_WRONG_PLATFORM;
  if (country_accepted == 0) return ST_WRONG_COUNTRY;
  return ST_HANDSHAKE_FAILED;
}

bool look_for_modem(uint16_t stage, uint16_t selector) {
  mark_phase(stage == STAGE_LOADER ? "handshake for the loader" : "handshake for the code");
  print_line(LOOKING_TEXT);
  run_status = modem_handshake(stage, selector);
  tell_identity(stage);
  if (run_status != ST_HANDSHAKE_OK) {
    return false;
  }

  mark_phase("erase");
  uint8_t first = 0;
  timeout_ticks.store(ERASE_REPORT_LIMIT_TICKS, std::memory_order_release);
  if (!read_before_timeout(&first)) {
    run_status = ST_NO_RESPONSE;
    return false;
  }
  run_status = status_from_byte(first);
  if (verbose) report_status(run_status);

  // A dot about every second while the modem erases.
  timeout_ticks.store(ERASE_REPORT_LIMIT_TICKS, std::memory_order_release);
  pace_ticks.store(DOT_TICKS, std::memory_order_release);
  uint8_t second = 0;
  bool reported = false;
  while (!(reported = serial_read(&second)) && timeout_ticks.load(std::memory_order_acquire) != 0) {
    if (verbose && pace_ticks.load(std::memory_order_acquire) == 0) {
      write_character(DOT);
      pace_ticks.store(DOT_TICKS, std::memory_order_release);
    }
    wait_for_interrupt();
  }
  if (verbose) print_line("");

  // A modem that reported an error first and then fell silent ends the run with its error, which a
  // quiet run would otherwise never show.
  const StatusCode silent = is_error_report(run_status) ? run_status : ST_NO_RESPONSE;
  run_status = reported ? report_where(second, ST_ERASED) : silent;
  return run_status == ST_ERASED;
}

void handshake_reset() {
  platform_accepted = 0;
  country_accepted = 0;
  identity_received = 0;
  for (uint8_t& byte : handshake_reply) byte = 0;
}
