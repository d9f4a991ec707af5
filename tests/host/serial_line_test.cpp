// The host machine's serial line, in real time over pseudo-terminals, driven by the program's own
// serial driver. Tolerances are generous: these run beside other work on a shared machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "control/main_sequence.h"
#include "control/options.h"
#include "host_support.h"
#include "platform/linux/host_machine.h"
#include "platform/linux/device_sentences.h"
#include "platform/linux/linux_devices.h"
#include "platform/posix/serial_device.h"
#include "serial/port.h"
#include "serial/queues.h"

using host_test::Clock;
using host_test::seconds_since;

namespace {

struct HostLine : ::testing::Test {
  host_test::Pty pty;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::unique_ptr<host::HostMachine> machine;

  host_test::MachineSetup options(const std::string& device) const {
    host_test::MachineSetup o = host_test::machine_on(device, null_fd, null_fd, STDERR_FILENO);
    o.machine.generated_image = true;
    return o;
  }

  void start(uint8_t divisor, host_test::MachineSetup o) {
    program_reset();
    port_settings.divisor = divisor;
    machine = std::make_unique<host::HostMachine>(o.ends, o.machine);
  }
  void start(uint8_t divisor) {
    ASSERT_TRUE(pty.ok());
    start(divisor, options(pty.slave));
  }

  void TearDown() override {
    machine.reset();
    close(null_fd);
  }
};

// The image senders' way: queue until backed up, then wait for the queue to empty.
bool send_stream(const std::string& data, double timeout_s) {
  const auto start = Clock::now();
  for (const char c : data) {
    if (!tx_put(static_cast<uint8_t>(c))) {
      tx_kick();
      continue;
    }
    for (;;) {
      tx_kick();
      if (tx_gap() == 0) break;
      if (seconds_since(start) > timeout_s) return false;
      wait_for_interrupt();
    }
  }
  return host_test::wait_until([] { return tx_gap() == 0 && tx_busy == 0; }, timeout_s);
}

std::string pattern(size_t count) {
  std::string data;
  for (size_t i = 0; i < count; ++i) data.push_back(static_cast<char>(i * 7 % 251));
  return data;
}

TEST_F(HostLine, BytesGoBothWaysUnderInterruptControl) {
  start(1);
  serial_open();
  for (const char c : std::string("hello")) serial_send(static_cast<uint8_t>(c));
  // The line moves while the program waits, as the senders do.
  EXPECT_TRUE(host_test::wait_until([] { return tx_busy == 0; }, 2.0));
  EXPECT_EQ(pty.receive(5, 2.0), "hello");

  pty.send("world");
  std::string got;
  EXPECT_TRUE(host_test::wait_until(
      [&] {
        uint8_t byte = 0;
        while (serial_read(&byte)) got.push_back(static_cast<char>(byte));
        return got.size() >= 5;
      },
      2.0));
  EXPECT_EQ(got, "world");
  serial_close();
}

// While mfw holds the device, nobody else may use it: a second open is refused by the kernel
// (TIOCEXCL; root gets past that, a process without CAP_SYS_ADMIN does not), the device reads as
// exclusive to one that got past, its flock is taken, and a second mfw is refused.
TEST_F(HostLine, ASecondOpenIsRefusedWhileMfwHoldsTheDevice) {
  start(1);
  serial_open();
  const int other = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0) << "root gets past the exclusive mode";
  int exclusive = 0;
  EXPECT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "TIOCEXCL";
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1) << "flock";
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(other);

  test_support::ChildOptions o;
  o.body = [this] {
    // Without CAP_SYS_ADMIN, as any user's program: the open itself fails.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(2);
    data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
    const int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    _exit(fd < 0 && errno == EBUSY ? 0 : 1);
  };
  test_support::Child child(o);
  ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
  const int status = child.status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  host::SerialDevice second{host::LINUX_DEVICES};
  int error = 0;
  EXPECT_FALSE(second.open(pty.slave, &error));
  EXPECT_EQ(error, EBUSY);
  serial_close();
}

TEST_F(HostLine, DeviceIsRawAndItsSpeedFollowsTheDivisor) {
  start(2);
  serial_open();
  const termios t = pty.modes();
  EXPECT_EQ(cfgetospeed(&t), B57600);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  const struct {
    uint8_t divisor;
    speed_t speed;
  } rates[] = {{6, B19200}, {12, B9600}, {1, B115200}, {2, B57600}};
  for (const auto& rate : rates) {
    port_settings.divisor = rate.divisor;
    serial_set_divisor();
    const termios now = pty.modes();
    EXPECT_EQ(cfgetospeed(&now), rate.speed) << "divisor " << int(rate.divisor);
  }
  serial_close();
}

class HostLineXoff : public HostLine, public ::testing::WithParamInterface<const char*> {};

// The far end's XOFF comes through the pty and holds the line, its XON lets it go on, with each
// kind's calls on the device; how many bytes pass is tested in virtual time.
TEST_P(HostLineXoff, XoffThroughThePtyHoldsTheLineAndXonResumesIt) {
  ASSERT_TRUE(pty.ok());
  host_test::MachineSetup o = options(pty.slave);
  o.ends.line_kind = GetParam();
  start(1, std::move(o));
  serial_open();
  xon_xoff_enabled = 1;
  const std::string data = pattern(3000);

  std::string received;
  size_t after_xoff = 0;
  std::thread far_end([&] {
    bool held = false;
    const auto begin = Clock::now();
    while (received.size() < data.size() && seconds_since(begin) < 20.0) {
      received += pty.receive(1, 0.05);
      if (!held && received.size() >= 1000) {
        held = true;
        pty.send("\x13");
        const std::string late = pty.receive(data.size(), 0.2);  // all that comes while held
        after_xoff = late.size();
        received += late;
        pty.send("\x11");
      }
    }
  });
  EXPECT_TRUE(send_stream(data, 20.0));
  far_end.join();
  serial_close();

  EXPECT_LE(after_xoff, 16u);
  EXPECT_EQ(received, data);  // nothing lost or sent twice across the pause
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostLineXoff, ::testing::Values("pty", "uart", "usb"),
                         [](const ::testing::TestParamInfo<const char*>& tested) {
                           return std::string(tested.param);
                         });

struct FailureCase {
  const char* name;
  std::string device;  // empty: the port lookup in an empty sysfs folder
  bool hold_pty;       // another program holds the pty the device names
  const char* reason;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HostLineOpenFailure : public HostLine, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HostLineOpenFailure, IsOneLineOnStandardErrorAndTheRunGoesOn) {
  const FailureCase c = GetParam();
  const std::string device = c.hold_pty ? pty.slave : c.device;
  if (c.hold_pty) {
    ASSERT_EQ(flock(pty.spare_slave, LOCK_EX | LOCK_NB), 0);
  }
  char empty_sysfs[] = "/tmp/mfw-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(empty_sysfs), nullptr);

  host_test::Pipe errors;
  host_test::MachineSetup o = options(device);
  o.ends.error_fd = errors.write_end;
  o.ends.sysfs_tty = empty_sysfs;
  start(1, o);
  serial_open();
  EXPECT_FALSE(machine->line_open());

  // The UART works on with nothing on the line: a byte is sent, in its time, into the void.
  EXPECT_TRUE(serial_send('x'));
  EXPECT_TRUE(host_test::wait_until([] { return tx_busy == 0; }, 1.0));
  serial_close();

  const std::string text = errors.drain();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  if (!device.empty()) {
    EXPECT_NE(text.find(device), std::string::npos) << text;
  }
  rmdir(empty_sysfs);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, HostLineOpenFailure,
    ::testing::Values(FailureCase{"Missing", "/nonexistent/ttyX", false, "check MFW_DEVICE"},
                      FailureCase{"NotATerminal", "/dev/null", false, "not a terminal"},
                      FailureCase{"HeldByAnotherProgram", "", true, "another program holds it"},
                      FailureCase{"NoPortAtTheAddress", "", false, "no serial port at I/O address 0x2F8"}),
    [](const ::testing::TestParamInfo<FailureCase>& tested) { return std::string(tested.param.name); });

struct PortCheckCase {
  const char* name;
  std::string device;  // "pty": the test's pseudo-terminal; empty: the lookup in an empty sysfs
  bool generated_image;
  bool demo_image_allowed;
  bool usable;
  std::vector<std::string> lines;  // what each line on standard error contains, in order
};

void PrintTo(const PortCheckCase& c, std::ostream* os) { *os << c.name; }

class HostPortCheck : public HostLine, public ::testing::WithParamInterface<PortCheckCase> {};

// The device is named, with its reason, before the question; the generated image goes only into a
// pseudo-terminal. An open after the check does not tell the same reason twice.
TEST_P(HostPortCheck, NamesTheDeviceAndGuardsTheDemoImage) {
  const PortCheckCase c = GetParam();
  ASSERT_TRUE(pty.ok());
  const std::string device = c.device == "pty" ? pty.slave : c.device;
  char empty_sysfs[] = "/tmp/mfw-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(empty_sysfs), nullptr);
  host_test::Pipe errors;
  host_test::MachineSetup o = options(device);
  o.ends.error_fd = errors.write_end;
  o.ends.sysfs_tty = empty_sysfs;
  o.machine.generated_image = c.generated_image;
  o.machine.demo_image_allowed = c.demo_image_allowed;
  start(1, o);
  EXPECT_EQ(port_may_be_used(port_settings.base_address, port_settings.irq), c.usable);
  if (c.usable) {
    serial_open();
    EXPECT_EQ(machine->line_open(), c.device == "pty");
    serial_close();
  }

  const std::string text = errors.drain();
  size_t at = 0;
  for (const std::string& line : c.lines) {
    std::string wanted = line;
    if (const size_t p = wanted.find("PTY"); p != std::string::npos) wanted.replace(p, 3, pty.slave);
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_NE(text.substr(at, end - at).find(wanted), std::string::npos) << text;
    at = end + 1;
  }
  EXPECT_EQ(at, text.size()) << text;
  rmdir(empty_sysfs);
}

const char DEMO[] = "mfw: this build carries a generated demonstration image, not a maker's firmware";
const char REFUSED[] = "refusing to download the demonstration image into ";

INSTANTIATE_TEST_SUITE_P(
    Devices, HostPortCheck,
    ::testing::Values(
        PortCheckCase{
            "DemoIntoPty", "pty", true, false, true, {"mfw: serial device PTY (from MFW_DEVICE)", DEMO}},
        PortCheckCase{"DemoIntoOtherDevice",
                      "/dev/null",
                      true,
                      false,
                      false,
                      {"serial device /dev/null (from MFW_DEVICE)", "/dev/null: not a terminal device", DEMO,
                       std::string(REFUSED) + "/dev/null: only a pseudo-terminal"}},
        PortCheckCase{
            "DemoIntoNoPort", "", true, false, false, {"no serial port at I/O address 0x2F8", DEMO, REFUSED}},
        PortCheckCase{"DemoConfirmedByTheUser",
                      "/dev/null",
                      true,
                      true,
                      true,
                      {"serial device /dev/null", "not a terminal device", DEMO}},
        PortCheckCase{"MakersImageIntoMissingDevice",
                      "/nonexistent/ttyX",
                      false,
                      false,
                      true,
                      {"serial device /nonexistent/ttyX (from MFW_DEVICE)", "check MFW_DEVICE"}},
        PortCheckCase{
            "MakersImageIntoPty", "pty", false, false, true, {"mfw: serial device PTY (from MFW_DEVICE)"}},
        PortCheckCase{"MakersImageNoPort",
                      "",
                      false,
                      false,
                      true,
                      {"mfw: no serial port at I/O address 0x2F8; the port does not exist"}}),
    [](const ::testing::TestParamInfo<PortCheckCase>& tested) { return std::string(tested.param.name); });

TEST(FindTtyForPort, TakesTheTtySWhosePortIsTheBaseAddress) {
  char dir[] = "/tmp/mfw-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const struct {
    const char* name;
    const char* port;
  } entries[] = {{"ttyS0", "0x3F8"}, {"ttyS1", "0x2f8"}, {"ttyS2", "0x0"}, {"ttyUSB0", "0x3E8"}};
  for (const auto& e : entries) {
    const std::string folder = std::string(dir) + "/" + e.name;
    mkdir(folder.c_str(), 0755);
    std::ofstream(folder + "/port") << e.port << "\n";
  }
  // The device folder is a made-up one: the lookup only names a device, it opens nothing.
  EXPECT_EQ(host::find_tty_for_port(dir, 0x2F8, "/devices"), "/devices/ttyS1");
  EXPECT_EQ(host::find_tty_for_port(dir, 0x3F8, "/devices"), "/devices/ttyS0");
  EXPECT_EQ(host::find_tty_for_port(dir, 0x3E8), "");  // only ttyS ports count
  EXPECT_EQ(host::find_tty_for_port(dir, 0), "");      // an unused ttyS reads 0x0
  EXPECT_EQ(host::find_tty_for_port(std::string(dir) + "/none", 0x2F8), "");
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace

TEST(LineKindOf, TakesTheBusOfTheTtyFromSysfs) {
  char dir[] = "/tmp/mfw-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const struct {
    const char* device;  // major:minor
    const char* bus;     // where device/subsystem points; nullptr: no device link at all
    host::LineKind kind;
  } cases[] = {
      {"4:65", "../../../../bus/pnp", host::LineKind::uart},            // ttyS1 on a PC
      {"4:66", "../../../../bus/platform", host::LineKind::uart},       // a UART on another bus
      {"188:0", "../../../../../bus/usb-serial", host::LineKind::usb},  // ttyUSB0
      {"166:0", "../../../../../bus/usb", host::LineKind::usb},         // ttyACM0
      {"4:67", nullptr, host::LineKind::uart},
  };
  for (const auto& c : cases) {
    const std::string folder = std::string(dir) + "/" + c.device + "/device";
    std::filesystem::create_directories(folder);
    if (c.bus) std::filesystem::create_directory_symlink(c.bus, folder + "/subsystem");
    unsigned major_number = 0, minor_number = 0;
    std::sscanf(c.device, "%u:%u", &major_number, &minor_number);
    EXPECT_EQ(host::line_kind_of(dir, makedev(major_number, minor_number)), c.kind) << c.device;
  }
  std::filesystem::remove_all(dir);
}
