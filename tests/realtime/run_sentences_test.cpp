// The lines about the run itself that set-up steps and back ends hand over as reasons: each cause
// with its subject and the system's words, as the user reads it.
#include "platform/realtime/run_sentences.h"

#include <gtest/gtest.h>

namespace {

using realtime::RunCause;

// Each cause has its own template. The second field is the subject (a call, an option, a path or a
// command line) and the third the system's words, left empty where the cause has none.
// report_refused adds "going on without it", while report_failed ends at the words.
TEST(RunSentence, SaysEachCauseWithItsSubjectAndTheSystemsWords) {
  const struct {
    // The reason, as cause, subject and system's words.
    realtime::RunReason reason;
    const char* told;
  } cases[] = {
      {{RunCause::start_failed, "signalfd", "Too many open files"},
       "mfw: cannot start: signalfd: Too many open files\n"},
      {{RunCause::question_elsewhere, "", ""},
       "mfw: the question went to standard output, which is not this terminal; mfw waits for your answer (Y "
       "or N) from the keyboard\n"},
      {{RunCause::dash_option, "--baud=115200", ""},
       "mfw: mfw takes DOS-style switches such as /b=115200 /q /p, not --baud=115200; mfw --help lists them, "
       "and the environment variable MFW_DEVICE names the serial device\n"},
      {{RunCause::device_argument, "/dev/ttyUSB1", ""},
       "mfw: the serial device is not given on the command line but in the environment: "
       "MFW_DEVICE=/dev/ttyUSB1 mfw /b=115200; mfw --help lists the options\n"},
      {{RunCause::unknown_line_kind, "serial", ""},
       "mfw: MFW_LINE_KIND=serial is none of pty, uart and usb; the device's own kind is used\n"},
      {{RunCause::sudo_without_device, "sudo MFW_DEVICE=/dev/ttyUSB0 mfw /q", ""},
       "mfw: sudo drops MFW_DEVICE from the environment; to name the device: sudo MFW_DEVICE=/dev/ttyUSB0 "
       "mfw "
       "/q\n"},
      {{RunCause::report_refused, "/var/log/mfw.json", "Permission denied"},
       "mfw: cannot write the report /var/log/mfw.json: Permission denied; going on without it\n"},
      {{RunCause::report_failed, "/var/log/mfw.json", "No space left on device"},
       "mfw: the report /var/log/mfw.json could not be written: No space left on device\n"},
      {{RunCause::progress_refused, "99x", "not a descriptor number"},
       "mfw: MFW_PROGRESS_FD=99x: not a descriptor number; no progress lines\n"},
  };
  for (const auto& c : cases) {
    // The cause's number labels a failing row, since RunCause has no printer.
    EXPECT_EQ(realtime::run_sentence(c.reason), c.told) << static_cast<int>(c.reason.cause);
  }
}

}  // namespace
