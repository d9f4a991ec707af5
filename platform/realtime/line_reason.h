// The device that stands for a port, and why it cannot be used, as a back end finds it: a cause,
// the system's own words and a hint where they add something. Data only: the machine says it
// (line_sentences.h), the same on every back end, and tells a cause once however its words change
// between the look before the question and the open.
#pragma once

#include <cstdint>
#include <string>

namespace realtime {

enum class LineCause : uint8_t {
  none,               // usable, as far as can be told
  no_port,            // no device stands for the port's address
  not_found,          // the device named is not there
  permission_denied,  // words: owner, group and mode
  in_use,             // words: who holds it and how
  not_a_terminal,     // not a serial device at all
  no_hardware,        // a serial port with no UART answering behind it
  own_terminal,       // mfw's own terminal; words: which of its streams
  other,              // words: the system's text for its error
};

struct LineReason {
  LineCause cause = LineCause::none;
  std::string device;          // as the system names it; empty: none stands for the port
  bool named_by_user = false;  // MFW_DEVICE named it, rather than the port's address
  std::string words;           // the system's own words, without a cause's
  std::string hint;            // what the user can do, where the system knows more than the cause
};

}  // namespace realtime
