// Outcome codes of the run. The program's own results and the modem's one-byte reports share one
// numbering, so a report byte indexes the message table directly.
#pragma once

#include <cstdint>

using StatusCode = int16_t;

constexpr StatusCode ST_USER_ABORT = 1;
constexpr StatusCode ST_CONTINUE = 2;
constexpr StatusCode ST_DONE = 3;
constexpr StatusCode ST_BAD_OPTION = 4;
constexpr StatusCode ST_NOT_HEX = 5;
constexpr StatusCode ST_A_SYNTAX = 6;
constexpr StatusCode ST_BAD_RATE = 7;
constexpr StatusCode ST_B_SYNTAX = 8;
constexpr StatusCode ST_BAD_PORT = 9;
constexpr StatusCode ST_C_SYNTAX = 10;
constexpr StatusCode ST_BAD_IRQ = 11;
constexpr StatusCode ST_I_SYNTAX = 12;
constexpr StatusCode ST_NO_RESPONSE = 13;
constexpr StatusCode ST_HANDSHAKE_OK = 14;
constexpr StatusCode ST_HANDSHAKE_FAILED = 15;
constexpr StatusCode ST_WRONG_PLATFORM = 16;
constexpr StatusCode ST_WRONG_COUNTRY = 18;
constexpr StatusCode ST_DOWNLOAD_OK = 20;
constexpr StatusCode ST_ERASING = 21;
constexpr StatusCode ST_ERASED = 22;
constexpr StatusCode ST_PROCEED = 23;
constexpr StatusCode ST_LINE_CHECKSUM = 24;
constexpr StatusCode ST_BAD_CRC = 25;
constexpr StatusCode ST_GAP_TIMEOUT = 26;
constexpr StatusCode ST_ERASE_ERROR = 27;
constexpr StatusCode ST_WRITE_ERROR = 28;
constexpr StatusCode ST_BAD_VOLTAGE = 29;
constexpr StatusCode ST_IMAGE_CORRUPT = 30;
constexpr StatusCode ST_UNKNOWN_MESSAGE = 31;  // the number printed for every value without a text
constexpr StatusCode ST_UNKNOWN_REPLY = 32;

// A received byte widened with its sign, as the report values arrive on the line.
constexpr StatusCode status_from_byte(uint8_t byte) { return static_cast<int8_t>(byte); }

// The modem's error reports, which it may send in place of any other report.
constexpr bool is_error_report(StatusCode code) { return code >= ST_LINE_CHECKSUM && code <= ST_BAD_VOLTAGE; }

// A modem byte where a report belongs keeps its value only when a conforming modem sends it there:
// the `expected` report or an error report. Any other byte is an unknown message, so that no byte
// can pass for a status of the program's own (a success among them).
constexpr StatusCode report_where(uint8_t byte, StatusCode expected) {
  const StatusCode code = status_from_byte(byte);
  return code == expected || is_error_report(code) ? code : ST_UNKNOWN_MESSAGE;
}

// The run's one outcome, ST_CONTINUE at program start. The option loop, the image check, the
// confirmation and every protocol phase store theirs here; the main sequence decides on it alone
// and reports it once at the end.
extern StatusCode run_status;
void status_reset();  // run_status back to its value at program start

// Prints the message of `code` on standard output; never looks at `verbose`.
void report_status(StatusCode code);

// The table's text for `code`, as report_status prints it before formatting ("%02d" in place of the
// number, its own line ends), for a platform's record of the run.
const char* status_text(StatusCode code);
