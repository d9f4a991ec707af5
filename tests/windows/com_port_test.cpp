// The COM port's naming and its refusals, on Windows (under Wine in the build's tests).
#include "platform/win/com_port.h"

#include <gtest/gtest.h>

#include "platform/pc_ports.h"
#include "platform/realtime/line_sentences.h"
#include "platform/win/win_ends.h"
#include "tests/support/same_cause_sentences.h"
#include "tests/windows/fake_com.h"

#include <string>
#include <vector>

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
  // A path Windows cannot find is a port that is not there, as a name it cannot find.
  EXPECT_EQ(realtime::problem_sentence(win::open_failure_reason("COM3", true, ERROR_PATH_NOT_FOUND), COM2_BASE),
            realtime::problem_sentence(win::open_failure_reason("COM3", true, ERROR_FILE_NOT_FOUND), COM2_BASE));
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

// ---- The port's calls failing, with the system's codes -------------------------------------------

using fake_com::Call;

class FakePort : public ::testing::Test {
 protected:
  void SetUp() override { fake_com::install(); }
  void TearDown() override {
    port.release();
    fake_com::remove();
  }
  bool open() {
    DWORD error = 0;
    return port.open("COM2", &error);
  }
  fake_com::Port& line() { return fake_com::port(); }

  win::ComPort port;
  uint8_t bytes[8] = {0x55, 0x13, 0x11, 0x00, 0xFF, 0x0D, 0x0A, 0x7E};
};

// How a failure is told: a hang-up, or a failure with the system's number.
struct Classified {
  realtime::LineFault fault;
  const char* reason;
};

struct FailureCase {
  DWORD code;
  Classified told;
};

const FailureCase FAILURES[] = {
    {ERROR_NOT_READY, {realtime::LineFault::hung_up, ""}},  // Wine's answer once the pty's far end has gone
    {ERROR_GEN_FAILURE, {realtime::LineFault::hung_up, ""}},
    {ERROR_ACCESS_DENIED, {realtime::LineFault::failed, "Windows error 5"}},
    {ERROR_INVALID_HANDLE, {realtime::LineFault::failed, "Windows error 6"}},
};

void expect_told(DWORD error, const FailureCase& c) {
  const realtime::LineIo io = win::line_fault(error);
  EXPECT_EQ(error, c.code);
  EXPECT_EQ(io.fault, c.told.fault) << c.code;
  EXPECT_EQ(io.reason, c.told.reason) << c.code;
}

// A write that fails at once or after it pended: the port fails with the write's own code, tells
// no more bytes taken, and never writes again: the line is held from then on.
TEST_F(FakePort, AFailedWriteFailsThePortWithItsCodeAndIsTheLastWrite) {
  for (const FailureCase& c : FAILURES) {
    for (const bool pended : {false, true}) {
      SCOPED_TRACE(testing::Message() << "error " << c.code << (pended ? ", pended" : ", at once"));
      fake_com::remove();
      fake_com::install();
      line().read.error = ERROR_IO_PENDING;
      line().write = pended ? Call{ERROR_IO_PENDING, MAXDWORD, 1, c.code} : Call{c.code};
      ASSERT_TRUE(open());
      std::vector<int> results;
      for (int i = 0; i < 4; ++i) results.push_back(port.write(bytes, 4));
      // Pended: taken, still in progress at the first look, then its failure.
      const std::vector<int> expected =
          pended ? std::vector<int>{1, 0, -1, -1} : std::vector<int>{-1, -1, -1, -1};
      EXPECT_EQ(results, expected);
      EXPECT_EQ(line().write_calls, 1);
      expect_told(port.error(), c);
      uint8_t byte = 0;
      EXPECT_EQ(port.take_read(&byte, 1), -1) << "the port is gone for reading too";
      EXPECT_TRUE(line().sent.empty());
      port.release();
    }
  }
}

// The same for a read, whether ReadFile fails at once (at the open, which starts the first read)
// or the read ends with the failure.
TEST_F(FakePort, AFailedReadFailsThePortWithItsCode) {
  for (const FailureCase& c : FAILURES) {
    for (const bool pended : {false, true}) {
      SCOPED_TRACE(testing::Message() << "error " << c.code << (pended ? ", pended" : ", at once"));
      fake_com::remove();
      fake_com::install();
      line().read = pended ? Call{ERROR_IO_PENDING, MAXDWORD, 1, c.code} : Call{c.code};
      ASSERT_TRUE(open());
      uint8_t got[8] = {};
      std::vector<int> results;
      for (int i = 0; i < 3; ++i) results.push_back(port.take_read(got, sizeof got));
      const std::vector<int> expected = pended ? std::vector<int>{0, -1, -1} : std::vector<int>{-1, -1, -1};
      EXPECT_EQ(results, expected);
      expect_told(port.error(), c);
      EXPECT_EQ(port.write(bytes, 1), -1);
      EXPECT_EQ(line().write_calls, 0);
      port.release();
    }
  }
}

// ERROR_IO_PENDING is no failure: the bytes are taken, the next write waits until this one ends,
// and everything reaches the line once, in order.
TEST_F(FakePort, APendedWriteHoldsTheNextUntilItEnds) {
  line().read.error = ERROR_IO_PENDING;
  line().write.error = ERROR_IO_PENDING;
  ASSERT_TRUE(open());
  EXPECT_EQ(port.write(bytes, 3), 1);
  EXPECT_TRUE(port.write_pending());
  EXPECT_EQ(port.write(bytes + 3, 5), 0);
  fake_com::end_write();
  EXPECT_EQ(port.write(bytes + 3, 5), 1);
  fake_com::end_write();
  EXPECT_FALSE(port.write_pending());
  EXPECT_EQ(line().sent, (std::vector<uint8_t>{0x55, 0x13, 0x11, 0x00, 0xFF, 0x0D, 0x0A, 0x7E}));
  EXPECT_EQ(port.error(), 0u);
}

// A write the driver ends short (its write timeout): the port writes the rest before it takes more.
TEST_F(FakePort, AShortWriteIsFinishedBeforeTheNext) {
  line().read.error = ERROR_IO_PENDING;
  line().write.most = 3;
  ASSERT_TRUE(open());
  EXPECT_EQ(port.write(bytes, 8), 1);
  EXPECT_EQ(line().sent.size(), 3u);
  EXPECT_TRUE(port.write_pending());   // writes 3 more
  EXPECT_EQ(port.write(bytes, 1), 1);  // the last 2 first, then this one's
  EXPECT_EQ(line().sent, (std::vector<uint8_t>{0x55, 0x13, 0x11, 0x00, 0xFF, 0x0D, 0x0A, 0x7E, 0x55}));
  EXPECT_EQ(line().write_calls, 4);
  EXPECT_EQ(port.error(), 0u);
}

// A read that ends with nothing (at once on Windows, or Wine's read timeout) is no hang-up: nothing
// yet, and the port reads again. So is a read still pending.
TEST_F(FakePort, AZeroByteReadIsNothingYet) {
  ASSERT_TRUE(open());
  uint8_t got[8] = {};
  const auto read_until_bytes = [&] {
    int n = 0;
    for (int looks = 0; n == 0 && looks < 4; ++looks) n = port.take_read(got, sizeof got);
    return n;
  };
  for (int look = 0; look < 3; ++look) EXPECT_EQ(port.take_read(got, sizeof got), 0);
  line().incoming = {0x13, 0x06};
  EXPECT_EQ(read_until_bytes(), 2);
  EXPECT_EQ(got[0], 0x13);
  EXPECT_EQ(got[1], 0x06);

  line().read.error = ERROR_IO_PENDING;
  for (int look = 0; look < 3; ++look) EXPECT_EQ(port.take_read(got, sizeof got), 0);
  ASSERT_TRUE(line().read_pends);
  line().incoming = {0x18};
  fake_com::end_read();
  EXPECT_EQ(read_until_bytes(), 1);
  EXPECT_EQ(got[0], 0x18);
  EXPECT_EQ(port.error(), 0u);
}

// A port that cannot be set up is closed again, and told with the failing call's code.
TEST_F(FakePort, AFailedSetUpClosesThePort) {
  win::com_calls().set_comm_state = [](HANDLE, LPDCB) -> BOOL {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  };
  DWORD error = 0;
  EXPECT_FALSE(port.open("COM2", &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(line().closed, 1);
}

TEST_F(FakePort, TheOutputQueueAsTheDriverTellsIt) {
  ASSERT_TRUE(open());
  line().queued = 17;
  EXPECT_EQ(port.output_queue(), 17);
  line().clear_comm_error_fails = true;
  EXPECT_EQ(port.output_queue(), -1);
}

}  // namespace
