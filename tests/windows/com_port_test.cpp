// The COM port's naming and its refusals, on Windows (under Wine in the build's tests).
#include "platform/win/com_port.h"

#include <gtest/gtest.h>

#include "platform/win/win_ends.h"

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
  EXPECT_EQ(win::open_failure_line("COM251", error),
            "mfw: cannot open COM251: no such port (Device Manager lists the COM ports; MFW_DEVICE names "
            "another)\n");
  uint8_t byte = 0;
  EXPECT_EQ(port.take_read(&byte, 1), -1);
  EXPECT_TRUE(port.write(&byte, 1));  // nothing on the line: the byte goes nowhere
}

TEST(ComPortOpen, ReasonsForTheUsualErrors) {
  EXPECT_EQ(win::open_failure_line("COM3", ERROR_ACCESS_DENIED),
            "mfw: cannot open COM3: the port is in use by another program\n");
  EXPECT_EQ(win::open_failure_line("COM3", ERROR_GEN_FAILURE), "mfw: cannot open COM3: Windows error 31\n");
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
