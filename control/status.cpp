// The message table: one text per StatusCode, looked up by value alone, so a report byte from the
// modem prints exactly as the program's own status of that number.
#include "control/status.h"

#include "control/options.h"
#include "platform/platform.h"

namespace {

enum class Form : uint8_t {
  none,      // no message of its own: the fixed unknown-message text
  line,      // the text, then a line feed
  numbered,  // formatted with the value in its "%02d"; carries its own line feeds
  bare,      // formatted, nothing added: the caller goes on on the same line
};

struct Message {
  Form form;
  const char* text;
};

constexpr StatusCode LAST_MESSAGE = ST_IMAGE_CORRUPT;  // above it no value has a text

constexpr Message MESSAGES[LAST_MESSAGE + 1] = {
    /*  0 */ {Form::none, nullptr},
    /*  1 */ {Form::line, "Download Aborted by User"},
    /*  2 */ {Form::none, nullptr},
    /*  3 */ {Form::line, " OK"},
    /*  4 */ {Form::numbered, "  ERROR(%02d) Unknown parameter in command line\n"},
    /*  5 */ {Form::numbered, "  ERROR(%02d) Non Hexidecimal number\n"},
    /*  6 */ {Form::numbered, "  ERROR(%02d) Syntax error in /A\n"},
    /*  7 */ {Form::numbered, "  ERROR(%02d) Unsupported bit rate\n"},
    /*  8 */ {Form::numbered, "  ERROR(%02d) Syntax error in /B\n"},
    /*  9 */ {Form::numbered, "  ERROR(%02d) Unsupported COM port\n"},
    /* 10 */ {Form::numbered, "  ERROR(%02d) Syntax error in /C\n"},
    /* 11 */ {Form::numbered, "  ERROR(%02d) Unsupported IRQ number\n"},
    /* 12 */ {Form::numbered, "  ERROR(%02d) Syntax error in /I\n"},
    /* 13 */ {Form::numbered, "  ERROR(%02d) Modem not responding\n"},
    /* 14 */ {Form::line, "  Handshake complete"},
    /* 15 */ {Form::numbered, "  ERROR(%02d) Handshake failed\n"},
    /* 16 */ {Form::numbered, "  ERROR(%02d) Modem platform not compatible with MFW\n"},
    /* 17 */ {Form::none, nullptr},
    /* 18 */ {Form::numbered, "  ERROR(%02d) Modem target country not compatible with MFW\n"},
    /* 19 */ {Form::none, nullptr},
    /* 20 */ {Form::line, "  Modem reports successful download!"},
    /* 21 */ {Form::bare, "  Erasing *FLASH* memory"},
    /* 22 */ {Form::line, "  Erasure complete!"},
    /* 23 */ {Form::line, "  Looking for modem"},
    /* 24 */ {Form::numbered, "  ERROR(%02d) Modem reports bad line checksum\n"},
    /* 25 */ {Form::numbered, "  ERROR(%02d) Modem reports bad CRC\n"},
    /* 26 */ {Form::numbered, "  ERROR(%02d) Modem reports inter-gap timeout\n"},
    /* 27 */ {Form::numbered, "  ERROR(%02d) Modem reports block erase error\n"},
    /* 28 */ {Form::numbered, "  ERROR(%02d) Modem reports write error\n"},
    /* 29 */ {Form::numbered, "  ERROR(%02d) Modem reports bad programming voltage\n"},
    /* 30 */ {Form::numbered, "  ERROR(%02d) Modem code is corrupted\nProgram terminated\n"},
};

// Printed as a line, so an empty line follows it.
constexpr char UNKNOWN_MESSAGE[] = "  ERROR(31) Unknown message encountered\n";

}  // namespace

StatusCode run_status = ST_CONTINUE;

void status_reset() { run_status = ST_CONTINUE; }

namespace {
Message message_of(StatusCode code) {
  return (code >= 0 && code <= LAST_MESSAGE) ? MESSAGES[code] : Message{Form::none, nullptr};
}
}  // namespace

const char* status_text(StatusCode code) {
  const Message message = message_of(code);
  return message.form == Form::none ? UNKNOWN_MESSAGE : message.text;
}

void report_status(StatusCode code) {
  const Message message = message_of(code);
  switch (message.form) {
    case Form::none: print_line(UNKNOWN_MESSAGE); break;
    case Form::line: print_line(message.text); break;
    case Form::numbered: formatted_print(message.text, code); break;
    case Form::bare: formatted_print(message.text); break;
  }
  if (code == ST_USER_ABORT) show_usage();
}
