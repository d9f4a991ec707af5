// The lines about the device that every back end's reasons become: each cause with the system's
// words and hints as the user reads them, the choice of the device, the demonstration image's
// refusal, and which two reasons count as the same cause.
#include "platform/realtime/line_sentences.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using realtime::LineCause;
using realtime::LineReason;

// The port address handed to both sentence makers. It appears, as 0x2F8, only where a sentence
// speaks of the port itself: the no_port problem and a device not named by MFW_DEVICE in the
// choice sentence.
constexpr uint16_t COM2 = 0x2F8;

// One reason paired with the exact text expected for it, final newline included. The problem table
// and the choice table both use it.
struct SentenceCase {
  LineReason reason;
  const char* told;
};

// From the table, a problem reads "mfw: cannot use serial device <device>: <phrase for the
// cause>". The system's words follow in parentheses, or after "in use:", or alone for other. Then
// come "; " and the hint, and a newline. Empty words or hints add nothing, as the bare
// permission_denied row shows. The third field picks not_found's advice: true says to check
// MFW_DEVICE, false says the port does not exist.
TEST(ProblemSentence, SaysTheCauseWithTheSystemsWordsAndHints) {
  // no_port has a sentence of its own, naming the I/O address instead of the empty device.
  const SentenceCase cases[] = {
      {{LineCause::no_port, "", false, "", ""},
       "mfw: no serial port at I/O address 0x2F8; the port does not exist (set MFW_DEVICE to the device to "
       "use)\n"},
      {{LineCause::not_found, "/dev/ttyUSB3", true, "", ""},
       "mfw: cannot use serial device /dev/ttyUSB3: no such device; check MFW_DEVICE\n"},
      {{LineCause::not_found, "/dev/ttyS1", false, "", ""},
       "mfw: cannot use serial device /dev/ttyS1: no such device; the port does not exist (set MFW_DEVICE "
       "to the device to use)\n"},
      {{LineCause::permission_denied, "/dev/ttyS1", false, "owner root, group dialout, mode crw-rw----",
        "add your user to the dialout group (sudo usermod -aG dialout \"$USER\") and log in again"},
       "mfw: cannot use serial device /dev/ttyS1: permission denied (owner root, group dialout, mode "
       "crw-rw----); add your user to the dialout group (sudo usermod -aG dialout \"$USER\") and log in "
       "again\n"},
      {{LineCause::permission_denied, "/dev/ttyS1", false, "", ""},
       "mfw: cannot use serial device /dev/ttyS1: permission denied\n"},
      {{LineCause::in_use, "/dev/ttyACM0", true, "another program holds its lock (open in minicom (pid 7))",
        "ModemManager takes modem ports: stop it"},
       "mfw: cannot use serial device /dev/ttyACM0: in use: another program holds its lock (open in minicom "
       "(pid 7)); ModemManager takes modem ports: stop it\n"},
      {{LineCause::not_a_terminal, "/dev/null", true, "", ""},
       "mfw: cannot use serial device /dev/null: not a terminal device\n"},
      {{LineCause::no_hardware, "/dev/ttyS3", false, "", ""},
       "mfw: cannot use serial device /dev/ttyS3: input/output error; no serial hardware answers there\n"},
      {{LineCause::own_terminal, "/dev/tty", true, "the controlling terminal", ""},
       "mfw: cannot use serial device /dev/tty: it is mfw's own terminal (the controlling terminal); set "
       "MFW_DEVICE to the modem's device\n"},
      {{LineCause::other, "COM3", true, "Windows error 31", ""},
       "mfw: cannot use serial device COM3: Windows error 31\n"},
      // A name from the environment moves no cursor.
      {{LineCause::not_found, "/dev/\x1b[2Jx", true, "", ""},
       "mfw: cannot use serial device /dev/\\x1B[2Jx: no such device; check MFW_DEVICE\n"},
  };
  for (const SentenceCase& c : cases) {
    // Compared exactly, since a std::string against a const char* compares the characters.
    EXPECT_EQ(realtime::problem_sentence(c.reason, COM2), c.told);
  }
}

// With cause none, true gives "(from MFW_DEVICE)". False names the device, adds the port at COM2's
// address, and notes that MFW_DEVICE names another. Any other cause gives an empty string.
TEST(ChoiceSentence, NamesTheDeviceAndHowItWasChosen) {
  const SentenceCase cases[] = {
      {{LineCause::none, "/dev/ttyUSB0", true, "", ""},
       "mfw: serial device /dev/ttyUSB0 (from MFW_DEVICE)\n"},
      {{LineCause::none, "COM2", false, "", ""},
       "mfw: serial device COM2, the port at I/O address 0x2F8 (MFW_DEVICE names another)\n"},
      {{LineCause::no_port, "", false, "", ""}, ""},  // the problem says it
  };
  for (const SentenceCase& c : cases) {
    // Each row compared exactly, newline included.
    EXPECT_EQ(realtime::choice_sentence(c.reason, COM2), c.told);
  }
}

// The refusal ignores the third field and the port address.
TEST(RefusalSentence, NamesTheDeviceOrSaysThereIsNone) {
  // A named device goes into the sentence as given.
  EXPECT_EQ(realtime::refusal_sentence({LineCause::none, "COM5", true, "", ""}),
            "mfw: refusing to download the demonstration image into COM5: only a pseudo-terminal such as "
            "modemsim's may take it; set MFW_DEMO_IMAGE=1 if this device leads to the simulator\n");
  // With no device, "a port that is not a pseudo-terminal" stands in its place, and the rest of
  // the sentence is unchanged.
  EXPECT_EQ(realtime::refusal_sentence({LineCause::no_port, "", false, "", ""}),
            "mfw: refusing to download the demonstration image into a port that is not a pseudo-terminal: "
            "only a pseudo-terminal such as modemsim's may take it; set MFW_DEMO_IMAGE=1 if this device "
            "leads to the simulator\n");
}

// Two reasons count as the same cause when device and cause match, whatever their words or hints.
// The exception is other, where the words are all there is, so they must match too.
TEST(SameCause, IsTheDeviceAndTheCauseWhateverTheWords) {
  // The reference reason every row is compared with.
  const LineReason lock{LineCause::in_use, "/dev/ttyUSB0", true, "another program holds its lock", ""};
  // Each row pairs another reason with whether same_cause should take it as the reference's cause.
  const struct {
    LineReason other;
    bool same;
  } cases[] = {
      {{LineCause::in_use, "/dev/ttyUSB0", true, "another program holds it in exclusive mode", "a hint"},
       true},
      {{LineCause::permission_denied, "/dev/ttyUSB0", true, "", ""}, false},
      {{LineCause::in_use, "/dev/ttyUSB1", true, "another program holds its lock", ""}, false},
  };
  for (const auto& c : cases) {
    // The device and words are streamed so a failing row can be told apart.
    EXPECT_EQ(realtime::same_cause(lock, c.other), c.same) << c.other.device << " " << c.other.words;
  }
  // Told in the system's words alone, a cause is its words.
  const LineReason eio{LineCause::other, "COM3", true, "Windows error 31", ""};
  // A reason of cause other is the same as itself.
  EXPECT_TRUE(realtime::same_cause(eio, eio));
  // Same device, same cause other, but different words, so not the same cause.
  EXPECT_FALSE(realtime::same_cause(eio, {LineCause::other, "COM3", true, "Windows error 1117", ""}));
}

}  // namespace
