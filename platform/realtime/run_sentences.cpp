/*
 * Builds one line for standard error from a cause and its texts. The cause's row in RUN_TEXTS
 * gives the pieces, joined as "mfw: ", before, subject, between, words, after, then a line end.
 * For example, report_refused with subject "r.json" and words "Permission denied" gives "mfw:
 * cannot write the report r.json: Permission denied; going on without it".
 */
#include "platform/realtime/run_sentences.h"

namespace realtime {

namespace {

// "mfw: " before, the subject, between, the words, after.
struct RunText {
  RunCause cause;
  const char* before;
  const char* between;
  const char* after;
};

constexpr RunText RUN_TEXTS[] = {
    {RunCause::start_failed, "cannot start: ", ": ", ""},
    {RunCause::question_elsewhere,
     "the question went to standard output, which is not this terminal; mfw waits for your answer (Y or N) "
     "from the keyboard",
     "", ""},
    {RunCause::dash_option, "mfw takes DOS-style switches such as /b=115200 /q /p, not ",
     "; mfw --help lists them, and the environment variable MFW_DEVICE names the serial device", ""},
    {RunCause::device_argument,
     "the serial device is not given on the command line but in the environment: MFW_DEVICE=",
     " mfw /b=115200; mfw --help lists the options", ""},
    {RunCause::unknown_line_kind,
     "MFW_LINE_KIND=", " is none of pty, uart and usb; the device's own kind is used", ""},
    {RunCause::sudo_without_device, "sudo drops MFW_DEVICE from the environment; to name the device: ", "",
     ""},
    {RunCause::report_refused, "cannot write the report ", ": ", "; going on without it"},
    {RunCause::report_failed, "the report ", " could not be written: ", ""},
    {RunCause::progress_refused, "MFW_PROGRESS_FD=", ": ", "; no progress lines"},
};

}  // namespace

std::string run_sentence(const RunReason& reason) {
  // Searches in table order, and the first row whose cause matches is used.
  for (const RunText& t : RUN_TEXTS) {
    if (t.cause == reason.cause) {
      // The parentheses make a const char* plus a std::string come first, so every following +
      // works on std::string.
      return "mfw: " + (t.before + reason.subject) + t.between + reason.words + t.after + "\n";
    }
  }
  // A cause with no row gives an empty string.
  return {};
}

}  // namespace realtime
