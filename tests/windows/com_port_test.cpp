// The COM port's naming and its refusals, on Windows (under Wine in the build's tests).
#include "platform/win/com_port.h"

#include <gtest/gtest.h>

#include "platform/pc_ports.h"
#include "platform/realtime/line_sentences.h"
#include "platform/win/win_ends.h"
#include "tests/support/same_cause_sentences.h"

#include <string>

namespace {

struct PortCase {
  const char* device;  // MFW_DEVICE
  uint16_t base_address;
  const char* port;
};

TEST(ComPortName, FromTheDeviceOrTheStandardAddress) {
  const PortCase cases[] = {
      {"", 0x3F8, "COM1"},     {"", 0x2F8, "COM2"},       {"", 0x3E8, "COM3"},
      {"", 0x2E8, "COM4"},     {"", 0x300, ""},  // no standard port there: the user must name one
      {"COM7", 0x2F8, "COM7"}, {"COM12", 0x300, "COM12"},
  };
  for (const PortCase& c : cases) {
    EXPECT_EQ(win::com_port_for(c.device, c.base_address), c.port) << c.device << " at " << c.base_address;
  }
}

TEST(ComPortName, OpensThroughTheDeviceNamespace) {
  EXPECT_EQ(win::com_port_path("COM2"), "\\\\.\\COM2");
  EXPECT_EQ(win::com_port_path("COM10"), "\\\\.\\COM10");  // COM10 and up open only this way
  EXPECT_EQ(win::com_port_path("\\\\.\\COM3"), "\\\\.\\COM3");
}

TEST(ComPortOpen, AMissingPortIsToldAndLeavesNothingOpen) {
  win::ComPort port;
  DWORD error = 0;
  EXPECT_FALSE(port.open("COM251", &error));
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(realtime::problem_sentence(win::open_failure_reason("COM251", true, error), COM2_BASE),
            "mfw: cannot use serial device COM251: no such device; check MFW_DEVICE\n");
  uint8_t byte = 0;
  EXPECT_EQ(port.take_read(&byte, 1), -1);
  EXPECT_TRUE(port.write(&byte, 1));  // nothing on the line: the byte goes nowhere
}

// The same cause in the same words as on Linux; what no cause names, by its number.
TEST(ComPortOpen, TellsACauseAsLinuxDoes) {
  for (const same_cause::Row& row : same_cause::ROWS) {
    const DWORD error = row.cause == same_cause::Cause::in_use ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    EXPECT_EQ(
        realtime::problem_sentence(win::open_failure_reason("COM3", row.named_by_user, error), COM2_BASE),
        row.told);
  }
  EXPECT_EQ(
      realtime::problem_sentence(win::open_failure_reason("COM3", true, ERROR_SHARING_VIOLATION), COM2_BASE),
      "mfw: cannot use serial device COM3: in use: another program holds it\n");
  EXPECT_EQ(realtime::problem_sentence(win::open_failure_reason("COM3", true, ERROR_GEN_FAILURE), COM2_BASE),
            "mfw: cannot use serial device COM3: Windows error 31\n");
}

// A device gone is a hang-up, told as such and ending the run as on Linux, whichever way Windows
// (or Wine, for a write after the hang-up: ERROR_NOT_READY) says it; anything else keeps its number.
TEST(ComPortFault, AGoneDeviceIsAHangUpAndAnythingElseAFailureWithItsNumber) {
  for (const DWORD gone : {ERROR_NOT_READY, ERROR_BROKEN_PIPE, ERROR_HANDLE_EOF, ERROR_DEVICE_REMOVED}) {
    EXPECT_EQ(win::line_fault(gone).fault, realtime::LineFault::hung_up) << gone;
  }
  const realtime::LineIo other = win::line_fault(ERROR_ACCESS_DENIED);
  EXPECT_EQ(other.fault, realtime::LineFault::failed);
  EXPECT_EQ(other.reason, "Windows error 5");
}

}  // namespace
