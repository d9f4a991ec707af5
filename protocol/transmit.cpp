// The loader and code transfers, their image senders and the reset pause between them.
#include "protocol/transmit.h"

#include "control/status.h"
#include "control/options.h"
#include "image/firmware_image.h"
#include "platform/platform.h"
#include "serial/queues.h"
#include "serial/ticks.h"

namespace {

// Ticks: a backed-up queue must drain within the first, the verdict come within the second; the
// third is the modem's restart into its loader.
constexpr uint16_t DRAIN_LIMIT_TICKS = 180;
constexpr uint16_t VERDICT_LIMIT_TICKS = 273;
constexpr uint16_t RESET_PAUSE_TICKS = 23;

// A backlog waits until the queue has emptied: with at most eleven bytes ever waiting, a gap above
// this means bytes are still queued.
constexpr uint16_t DRAINED_GAP = 4096;

// The progress bar: one full block per PROGRESS_STEP code bytes over PROGRESS_CELLS light-shade cells.
constexpr uint16_t PROGRESS_STEP = 6433;
constexpr int PROGRESS_CELLS = 50;
constexpr uint8_t BAR_EMPTY_CELL = 176;  // light shade
constexpr uint8_t BAR_FULL_CELL = 219;   // full block
constexpr uint8_t BACKSPACE = 8;

constexpr StatusCode SENDER_DONE = 0;

// A byte from the modem during a transfer: its own error report, or an unknown reply.
StatusCode report_of(int16_t byte) {
  if (is_error_report(byte)) return byte;
  return ST_UNKNOWN_REPLY;
}

// Waits for TxQueue to empty, sending under the modem's flow control: SENDER_DONE, the modem's
// report of a byte it sent meanwhile, or ST_NO_RESPONSE when an XOFF held the queue too long.
StatusCode drain_queue() {
  timeout_ticks.store(DRAIN_LIMIT_TICKS, std::memory_order_release);
  for (;;) {
    if (timeout_ticks.load(std::memory_order_acquire) == 0) return ST_NO_RESPONSE;
    const int16_t received = rx_get();
    if (received != RX_NONE) return report_of(received);
    tx_kick();
    if (tx_gap() <= DRAINED_GAP) return SENDER_DONE;
    wait_for_interrupt();
  }
}

// Sends one block under the modem's flow control. `progress` is null for the loader; for the code
// it counts bytes across blocks. SENDER_DONE when every byte is queued.
StatusCode send_block(const uint8_t* block, uint16_t length, uint16_t* progress) {
  for (uint16_t offset = 0; offset < length; ++offset) {
    if (progress != nullptr) {
      ++*progress;
      if (*progress >= PROGRESS_STEP && verbose) {
        write_character_direct(BAR_FULL_CELL);
        *progress = 0;
      }
    }
    if (!tx_put(image_byte(block, offset))) {
      tx_kick();
      const int16_t received = rx_get();
      if (received != RX_NONE) return report_of(received);
      continue;
    }
    // Backed up: the byte is queued all the same; wait for the queue to empty.
    const StatusCode drained = drain_queue();
    if (drained != SENDER_DONE) return drained;
  }
  return SENDER_DONE;
}

// The image's last bytes may still wait in the queue behind an XOFF once the sender has queued
// them all; the modem judges only what it has received, so they go out first, under flow control.
StatusCode finish_image(StatusCode sender_result) {
  if (sender_result != SENDER_DONE) return sender_result;
  return drain_queue();
}

// The modem's verdict on the image: its byte, or ST_NO_RESPONSE when none comes in time.
StatusCode wait_for_verdict() {
  timeout_ticks.store(VERDICT_LIMIT_TICKS, std::memory_order_release);
  uint8_t verdict = 0;
  (void)read_before_timeout(&verdict);
  // A byte that came as the limit ran out is too late all the same.
  if (timeout_ticks.load(std::memory_order_acquire) == 0) return ST_NO_RESPONSE;
  return report_where(verdict, ST_DOWNLOAD_OK);
}

}  // namespace

StatusCode send_loader_image() {
  const LoaderBlock& loader = firmware_image->loader;
  return send_block(loader.location, loader.length, nullptr);
}

StatusCode send_code_image() {
  const CodeBlocks& code = firmware_image->code;
  uint16_t progress = 0;
  for (size_t block = 0; block < CODE_BLOCK_COUNT; ++block) {
    const StatusCode result = send_block(code.location[block], code.length[block], &progress);
    if (result != SENDER_DONE) return result;
  }
  return SENDER_DONE;
}

bool transmit_loader() {
  mark_phase("loader");
  if (verbose) {
    print_line("  Transmitting Loader...");
    set_cursor_shape(CURSOR_HIDDEN);
  }
  xon_xoff_enabled.store(1, std::memory_order_release);
  run_status = finish_image(send_loader_image());
  if (run_status == SENDER_DONE) {
    if (verbose) print_line("  Modem Calculating CRC...");
    mark_phase("verdict on the loader");
    run_status = wait_for_verdict();
  }
  xon_xoff_enabled.store(0, std::memory_order_release);
  return run_status == ST_DOWNLOAD_OK;
}

bool wait_for_modem_reset() {
  mark_phase("modem reset");
  timeout_ticks.store(RESET_PAUSE_TICKS, std::memory_order_release);
  print_line("  Waiting for modem to reset...");
  wait_for_countdown(timeout_ticks);
  return true;
}

bool transmit_code() {
  mark_phase("code");
  if (verbose) {
    print_line("  Transmitting Modem Code...");
    set_cursor_shape(CURSOR_HIDDEN);
    // An empty bar, with the cursor back on its first cell.
    write_text("  ");
    for (int i = 0; i < PROGRESS_CELLS; ++i) write_character(BAR_EMPTY_CELL);
    for (int i = 0; i < PROGRESS_CELLS; ++i) write_character(BACKSPACE);
  }
  // Stays on for the rest of the run: the configuration script runs under flow control too.
  xon_xoff_enabled.store(1, std::memory_order_release);
  run_status = finish_image(send_code_image());
  if (run_status != SENDER_DONE) return false;
  if (verbose) print_line("\n  Modem Calculating CRC...");
  mark_phase("verdict on the code");
  run_status = wait_for_verdict();
  return run_status == ST_DOWNLOAD_OK;
}
