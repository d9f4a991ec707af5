/*
 * Turns a back end's LineReason into finished lines for standard error. choice_sentence names the
 * device and how it was picked. problem_sentence looks the cause up in CAUSE_TEXTS and adds the
 * system's words and the hints. same_cause lets a caller skip a second problem line that would
 * repeat the first.
 */
#include "platform/realtime/line_sentences.h"

#include <cstdio>

#include "platform/demo_image_text.h"
#include "platform/shown_name.h"

namespace realtime {

namespace {

constexpr char NO_PORT_HINT[] = "the port does not exist (set MFW_DEVICE to the device to use)";

// What each cause says after "cannot use serial device NAME: ", how the system's own words stand
// beside it, and the cause's own hint, which depends on whether the user named the device.
struct CauseText {
  LineCause cause;
  const char* text;
  // Put around reason.words only when they are non-empty: for permission_denied, words "x" become
  // " (x)".
  const char* words_open;
  const char* words_close;
  const char* hint_named;
  const char* hint_by_address;
};

constexpr CauseText CAUSE_TEXTS[] = {
    {LineCause::not_found, "no such device", "", "", "check MFW_DEVICE", NO_PORT_HINT},
    {LineCause::permission_denied, "permission denied", " (", ")", "", ""},
    {LineCause::in_use, "in use", ": ", "", "", ""},
    {LineCause::not_a_terminal, "not a terminal device", "", "", "", ""},
    {LineCause::no_hardware, "input/output error; no serial hardware answers there", "", "", "", ""},
    {LineCause::own_terminal, "it is mfw's own terminal", " (", ")", "set MFW_DEVICE to the modem's device",
     "set MFW_DEVICE to the modem's device"},
    {LineCause::other, "", "", "", "", ""},
};

// A cause with no entry of its own, such as none, gets the last entry, whose texts are all empty,
// so `other` must stay last in CAUSE_TEXTS.
const CauseText& cause_text(LineCause cause) {
  for (const CauseText& t : CAUSE_TEXTS) {
    if (t.cause == cause) return t;
  }
  return CAUSE_TEXTS[sizeof CAUSE_TEXTS / sizeof CAUSE_TEXTS[0] - 1];
}

// Uppercase hex without padding, so 0x3F8 gives "0x3F8"; the widest value, "0xFFFF", needs seven
// of the eight bytes.
std::string hex_address(uint16_t base_address) {
  char address[8];
  std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(base_address));
  return address;
}

}  // namespace

std::string choice_sentence(const LineReason& reason, uint16_t base_address) {
  // No device stands for the port, so there is nothing to name and the caller prints nothing.
  if (reason.device.empty()) return {};
  const std::string device = "mfw: serial device " + platform::shown_name(reason.device);
  if (reason.named_by_user) return device + " (from MFW_DEVICE)\n";
  return device + ", the port at I/O address " + hex_address(base_address) + " (MFW_DEVICE names another)\n";
}

std::string problem_sentence(const LineReason& reason, uint16_t base_address) {
  // no_port has no device to name, so it gets its own sentence with the address and never reaches
  // CAUSE_TEXTS.
  if (reason.cause == LineCause::no_port) {
    return "mfw: no serial port at I/O address " + hex_address(base_address) + "; " + NO_PORT_HINT + "\n";
  }
  const CauseText& t = cause_text(reason.cause);
  std::string line = "mfw: cannot use serial device " + platform::shown_name(reason.device) + ": " + t.text;
  if (!reason.words.empty()) line += t.words_open + reason.words + t.words_close;
  // At most two hints, the cause's and then the reason's, each added after "; " and only when
  // non-empty: not_found chosen by address ends "no such device; the port does not exist (...)".
  for (const char* hint : {reason.named_by_user ? t.hint_named : t.hint_by_address, reason.hint.c_str()}) {
    if (*hint != '\0') line += std::string("; ") + hint;
  }
  return line + "\n";
}

std::string refusal_sentence(const LineReason& reason) {
  const std::string device =
      reason.device.empty() ? demo_image_text::NO_DEVICE : platform::shown_name(reason.device);
  return demo_image_text::REFUSED_INTO + device + demo_image_text::ONLY_SIMULATOR + "\n";
}

// Two failures the system tells in its own words alone are the same only in the same words.
bool same_cause(const LineReason& a, const LineReason& b) {
  return a.cause == b.cause && a.device == b.device && (a.cause != LineCause::other || a.words == b.words);
}

}  // namespace realtime
