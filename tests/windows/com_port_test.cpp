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

// Whatever the port had before: raw 8N1 with no flow control of the driver's own. The driver's
// XON/XOFF would take the modem's XOFF and XON away from the program, which times its holds itself.
TEST(ComPortSettings, Raw8N1WithoutTheDriversFlowControl) {
  DCB dcb{};
  dcb.BaudRate = 57600;
  dcb.fOutX = dcb.fInX = dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = TRUE;
  dcb.fParity = dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = TRUE;
  dcb.fBinary = FALSE;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  win::make_raw_8n1(dcb);
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutxDsrFlow);
  EXPECT_FALSE(dcb.fDsrSensitivity);
  EXPECT_FALSE(dcb.fParity);
  EXPECT_FALSE(dcb.fErrorChar);
  EXPECT_FALSE(dcb.fNull);
  EXPECT_FALSE(dcb.fAbortOnError);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_EQ(static_cast<DWORD>(dcb.fDtrControl), static_cast<DWORD>(DTR_CONTROL_ENABLE));
  EXPECT_EQ(static_cast<DWORD>(dcb.fRtsControl), static_cast<DWORD>(RTS_CONTROL_ENABLE));
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.BaudRate, 57600u);  // the rate follows the UART's divisor, set on its own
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
  const std::string missing = "no such port (Device Manager lists the COM ports; MFW_DEVICE names another)";
  const struct {
    DWORD error;
    std::string reason;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, missing},
      {ERROR_PATH_NOT_FOUND, missing},
      {ERROR_ACCESS_DENIED, "the port is in use by another program"},
      {ERROR_SHARING_VIOLATION, "the port is in use by another program"},
      {ERROR_GEN_FAILURE, "Windows error 31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::open_failure_line("COM3", c.error), "mfw: cannot open COM3: " + c.reason + "\n")
        << c.error;
  }
}

// A device gone is a hang-up, told as such and ending the run as on Linux, whichever way Windows
// (or Wine, for a write after the hang-up: ERROR_NOT_READY) says it; anything else keeps its number.
TEST(ComPortFault, AGoneDeviceIsAHangUpAndAnythingElseAFailureWithItsNumber) {
  for (const DWORD gone : {ERROR_NOT_READY, ERROR_BROKEN_PIPE, ERROR_HANDLE_EOF, ERROR_DEVICE_REMOVED,
                           ERROR_BAD_COMMAND, ERROR_OPERATION_ABORTED, ERROR_GEN_FAILURE}) {
    EXPECT_EQ(win::line_fault(gone).fault, realtime::LineFault::hung_up) << gone;
  }
  const realtime::LineIo other = win::line_fault(ERROR_ACCESS_DENIED);
  EXPECT_EQ(other.fault, realtime::LineFault::failed);
  EXPECT_EQ(other.reason, "Windows error 5");
}

}  // namespace
