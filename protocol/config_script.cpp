// The lines of orv.cfg sent to the freshly started modem, with its replies shown.
#include "protocol/config_script.h"

#include "platform/platform.h"
#include "serial/queues.h"
#include "serial/ticks.h"

namespace {

constexpr char CONFIG_FILE_NAME[] = "orv.cfg";
constexpr uint16_t PIECE_SIZE = 80;  // one read yields at most 79 characters
constexpr char NEWLINE = '\n';
constexpr char CARRIAGE_RETURN = 13;

// Ticks: the whole start, the modem's restart within it, the silence that ends the replies to a
// piece (before and after the first reply byte), and the limit per piece.
constexpr uint16_t START_LIMIT_TICKS = 252;
constexpr uint16_t RESTART_PAUSE_TICKS = 72;
constexpr uint16_t FIRST_REPLY_TICKS = 9;
constexpr uint16_t REPLY_SILENCE_TICKS = 18;
constexpr uint16_t PIECE_LIMIT_TICKS = 180;

bool time_left() { return timeout_ticks.load(std::memory_order_acquire) != 0; }

// The piece ready to send, ended by one carriage return. A piece ending in a newline has it
// replaced; any other piece (a long line cut at 79 characters, a last line without a line end)
// keeps every character and gets the carriage return added. Counted up to the first NUL, so a
// piece that starts with one sends nothing.
uint16_t prepare_piece(char* piece) {
  uint16_t length = text_length(piece);
  if (length == 0) return 0;
  if (piece[length - 1] == NEWLINE) {
    piece[length - 1] = CARRIAGE_RETURN;
  } else {
    piece[length++] = CARRIAGE_RETURN;  // at most 79 characters were read: the buffer has room
  }
  return length;
}

// Sends the piece while time is left. After a backed-up result the queue is drained first.
void send_piece(const char* piece, uint16_t length) {
  for (uint16_t i = 0; i < length && time_left(); ++i) {
    if (serial_send(static_cast<uint8_t>(piece[i]))) continue;
    while (tx_gap() != 0 && time_left()) {
      tx_kick();
      wait_for_interrupt();
    }
  }
}

// Shows the modem's replies until it has been silent long enough. False when the limit ran out.
bool show_replies() {
  pace_ticks.store(FIRST_REPLY_TICKS, std::memory_order_release);
  while (time_left()) {
    uint8_t byte = 0;
    while (pace_ticks.load(std::memory_order_acquire) != 0 && serial_read(&byte)) {
      write_received_byte(byte);
      pace_ticks.store(REPLY_SILENCE_TICKS, std::memory_order_release);
      timeout_ticks.store(PIECE_LIMIT_TICKS, std::memory_order_release);
    }
    if (pace_ticks.load(std::memory_order_acquire) == 0) {
      timeout_ticks.store(PIECE_LIMIT_TICKS, std::memory_order_release);
      return true;
    }
    wait_for_interrupt();
  }
  return false;
}

}  // namespace

void run_config_script() {
  const FileHandle file = open_text_file(CONFIG_FILE_NAME);
  if (file == NO_FILE) return;
  mark_phase("configuration script");

  print_line("\nWAITING FOR MODEM TO RESET...");
  timeout_ticks.store(START_LIMIT_TICKS, std::memory_order_release);
  delay_ticks.store(RESTART_PAUSE_TICKS, std::memory_order_release);
  wait_for_countdown(delay_ticks);
  print_line("Now running configuration file...\n");

  char piece[PIECE_SIZE];
  while (time_left()) {
    if (!read_line(file, piece, PIECE_SIZE)) break;
    const uint16_t length = prepare_piece(piece);
    send_piece(piece, length);
    if (!show_replies()) break;
  }
  close_file(file);
}
