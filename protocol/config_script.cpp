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

// orv.cfg holds a few lines of modem commands. A file with more text than this is something else
// (zero-filled, binary, a log saved under that name): each of its pieces would take its own pause,
// and the run would stay in the script for hours before its final report.
constexpr uint16_t CONFIG_TEXT_LIMIT = 4096;  // characters, as read in text mode
// The first look reads bytes as stored, carriage returns too, so a file of nothing but carriage
// returns cannot keep it reading: room for a file at the text limit with a CR before each character.
constexpr uint16_t CONFIG_BYTE_LIMIT = 2 * CONFIG_TEXT_LIMIT;
constexpr uint8_t CTRL_Z = 0x1A;  // ends a file read in text mode

// Fills a piece's buffer before a read: the zero that ends what the read gave is then the last zero
// in the buffer, and any zero before it was read from the file.
constexpr char UNREAD = 0x7F;

bool time_left() {
  shorten_if_device_gone(timeout_ticks);
  return timeout_ticks.load(std::memory_order_acquire) != 0;
}

// The next piece of the file into `piece`: false at its end. `characters` counts what was read, a
// NUL byte too.
bool read_piece(FileHandle file, char* piece, uint16_t* characters) {
  for (uint16_t i = 0; i < PIECE_SIZE; ++i) piece[i] = UNREAD;
  if (!read_line(file, piece, PIECE_SIZE)) return false;
  uint16_t end = PIECE_SIZE - 1;
  while (piece[end] != '\0') --end;
  *characters = static_cast<uint16_t>(*characters + end);
  return true;
}

// Looks the file through as stored: null when it is a file of modem commands, else the line that
// says why not.
const char* refusal_of(FileHandle file) {
  uint8_t block[64];
  uint16_t bytes = 0;
  uint16_t characters = 0;
  for (uint16_t count = 0; (count = read_bytes(file, block, sizeof block)) != 0;) {
    for (uint16_t i = 0; i < count; ++i) {
      if (block[i] == CTRL_Z) return nullptr;
      if (++bytes > CONFIG_BYTE_LIMIT) return CONFIG_TOO_MANY_BYTES_LINE;
      if (block[i] != '\r' && ++characters > CONFIG_TEXT_LIMIT) return CONFIG_TOO_MANY_CHARACTERS_LINE;
    }
  }
  return nullptr;
}

// orv.cfg opened when it is a file of modem commands; NO_FILE when there is none, or when it is
// something else, which is then told on standard error and left alone.
FileHandle open_command_file() {
  const FileHandle look = open_text_file(CONFIG_FILE_NAME);
  if (look == NO_FILE) return NO_FILE;
  const char* refusal = refusal_of(look);
  close_file(look);
  if (refusal != nullptr) {
    write_error_line(refusal);
    return NO_FILE;
  }
  return open_text_file(CONFIG_FILE_NAME);
}

// The piece ready to send, ended by one carriage return: what comes before its first NUL, so a
// line that begins with one sends nothing. A piece ending in a newline has it replaced; any other
// piece (a long line cut at 79 characters, a last line without a line end, a NUL inside) keeps
// every character and gets the carriage return added.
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
  const FileHandle file = open_command_file();
  if (file == NO_FILE) return;
  mark_phase("configuration script");

  print_line("\nWAITING FOR MODEM TO RESET...");
  timeout_ticks.store(START_LIMIT_TICKS, std::memory_order_release);
  delay_ticks.store(RESTART_PAUSE_TICKS, std::memory_order_release);
  wait_for_countdown(delay_ticks);
  print_line("Now running configuration file...\n");

  // The file may have changed since it was looked at: it still ends at the first piece past the
  // limit.
  char piece[PIECE_SIZE];
  uint16_t characters = 0;
  while (time_left()) {
    if (!read_piece(file, piece, &characters) || characters > CONFIG_TEXT_LIMIT) break;
    const uint16_t length = prepare_piece(piece);
    send_piece(piece, length);
    if (!show_replies()) break;
  }
  close_file(file);
}
