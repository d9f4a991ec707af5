// How the device is held and given back: the UUCP lock file other serial programs read, the
// device's own modes, and mfw's own terminal, which is never taken for the modem's line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "host_support.h"
#include "platform/linux/host_machine.h"
#include "platform/linux/device_sentences.h"
#include "platform/linux/linux_devices.h"
#include "platform/posix/serial_device.h"
#include "platform/platform.h"
#include "tests/support/temp_folder.h"

namespace {

std::string lock_text(long pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10ld\n", pid);
  return text;
}

// A lock directory of the test's own (MFW_LOCK_DIR), and the lock file of a pseudo-terminal in it.
class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    const char* before = getenv("MFW_LOCK_DIR");
    if (before != nullptr) saved = before;
    setenv("MFW_LOCK_DIR", folder.path().c_str(), 1);
    path = folder.path().string() + "/LCK.." + pty.slave.substr(pty.slave.rfind('/') + 1);
  }
  void TearDown() override {
    if (saved) {
      setenv("MFW_LOCK_DIR", saved->c_str(), 1);
    } else {
      unsetenv("MFW_LOCK_DIR");
    }
  }
  void write_lock(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
  std::optional<std::string> read_lock() const {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  host_test::Pty pty;
  test_support::TempFolder folder{"mfw-locks"};
  std::string path;
  std::optional<std::string> saved;
};

// A process that has ended and been reaped: its pid names nobody.
long dead_pid() {
  test_support::ChildOptions o;
  o.body = [] { _exit(0); };
  test_support::Child child(o);
  child.wait(std::chrono::seconds(10));
  return child.pid();
}

// None there, a stale one of a process that has gone (in either form older programs wrote), or one
// without a pid: the device is taken, the file says so in the usual form, and the release removes it.
TEST_F(LockFile, IsOursWhileTheDeviceIsHeldAndGoesWithTheRelease) {
  const int dead = static_cast<int>(dead_pid());
  const struct {
    const char* name;
    std::optional<std::string> before;
  } cases[] = {
      {"none", std::nullopt},
      {"stale", lock_text(dead)},
      {"stale_binary", std::string(reinterpret_cast<const char*>(&dead), sizeof dead)},
      {"no_pid", std::string("\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) write_lock(*c.before);
    host::SerialDevice device{host::LINUX_DEVICES};
    int error = 0;
    ASSERT_TRUE(device.open(pty.slave, &error)) << strerror(error);
    EXPECT_EQ(read_lock(), lock_text(getpid()));
    device.release();
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "left behind";
  }
}

// A live process of another program holds it: "in use", with the file and the pid, before the
// question and at the open, and its file stays as it was.
TEST_F(LockFile, ALiveOneOfAnotherProgramIsToldWithItsPid) {
  test_support::ChildOptions o;
  o.output = test_support::Stream::pipe;
  o.body = [this] {
    close(pty.spare_slave);  // it holds the device by its lock file alone
    close(pty.master);
    (void)!write(STDOUT_FILENO, "ready\n", 6);
    pause();
    _exit(0);
  };
  test_support::Child holding(o);
  // Until the child has let go of its copies of the terminal, /proc shows it holding that too.
  ASSERT_TRUE(holding.await_output("ready", std::chrono::seconds(30)).has_value());
  const pid_t holder = holding.pid();
  write_lock(lock_text(holder));
  const std::string line = "mfw: cannot use serial device " + pty.slave + ": in use: locked by " + path +
                           " (pid " + std::to_string(holder) + ")\n";
  EXPECT_EQ(host_test::told(host::look_at_device(pty.slave, true).reason), line);
  host::SerialDevice device{host::LINUX_DEVICES};
  int error = 0;
  EXPECT_FALSE(device.open(pty.slave, &error));
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(host_test::told(host::open_failure_reason(pty.slave, error, true, device.holding())), line);
  EXPECT_EQ(read_lock(), lock_text(holder));
}

// Where no lock file can be written, the flock and the exclusive mode still hold the device.
TEST_F(LockFile, NoLockDirectoryLeavesTheOtherLocks) {
  setenv("MFW_LOCK_DIR", (folder.path() / "missing").c_str(), 1);
  host::SerialDevice device{host::LINUX_DEVICES};
  int error = 0;
  ASSERT_TRUE(device.open(pty.slave, &error)) << strerror(error);
  int exclusive = 0;
  EXPECT_EQ(ioctl(pty.spare_slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
}

// The device gets its own modes back at the release, but for what a UART keeps after the run: the
// rate and frame the run left, and DTR and RTS up (HUPCL stays off).
TEST(OwnModes, AreGivenBackAtTheReleaseButTheLineStaysAsTheRunLeftIt) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  termios own{};
  ASSERT_EQ(tcgetattr(pty.spare_slave, &own), 0);
  own.c_lflag |= ICANON | ECHO | ISIG;
  own.c_iflag |= ICRNL | IXON;
  own.c_oflag |= OPOST | ONLCR;
  own.c_cflag = (own.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | HUPCL;
  cfsetispeed(&own, B2400);
  cfsetospeed(&own, B2400);
  ASSERT_EQ(tcsetattr(pty.spare_slave, TCSANOW, &own), 0);

  host::SerialDevice device{host::LINUX_DEVICES};
  int error = 0;
  ASSERT_TRUE(device.open(pty.slave, &error)) << strerror(error);
  device.set_bit_rate(115200);
  EXPECT_EQ(pty.modes().c_lflag & (ICANON | ECHO), 0u) << "raw while held";
  device.release();

  const termios after = pty.modes();
  EXPECT_EQ(after.c_lflag, own.c_lflag);
  EXPECT_EQ(after.c_iflag, own.c_iflag);
  EXPECT_EQ(after.c_oflag, own.c_oflag);
  EXPECT_EQ(after.c_cflag & ~static_cast<tcflag_t>(CBAUD | CSIZE | PARENB | HUPCL),
            own.c_cflag & ~static_cast<tcflag_t>(CBAUD | CSIZE | PARENB | HUPCL));
  EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | HUPCL), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(cfgetospeed(&after), B115200);
}

// MFW_DEVICE naming mfw's own terminal, by its name, through /proc/self/fd or as /dev/tty: refused
// with one line before the question and nothing written there, not even a change of its modes.
TEST(OwnTerminal, IsRefusedWithOneLineAndNothingWritten) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  const struct {
    std::string device;
    std::string which;
  } cases[] = {
      {pty.slave, "standard output"},
      {"/proc/self/fd/" + std::to_string(pty.spare_slave), "standard output"},
      {"/dev/tty", "the controlling terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const termios before = pty.modes();
    host_test::Pipe err;
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    {
      const host_test::MachineSetup setup =
          host_test::machine_on(c.device, null_fd, pty.spare_slave, err.write_end);
      host::HostMachine machine(setup.ends, setup.machine);
      EXPECT_TRUE(port_may_be_used(COM2_BASE, COM2_IRQ));
      (void)port_in(COM2_BASE + 5);  // the program's first touch of the UART would open the device
      port_out(COM2_BASE, 0x55);
      EXPECT_FALSE(machine.line_open());
    }
    close(null_fd);
    EXPECT_EQ(err.drain(), "mfw: serial device " + c.device + " (from MFW_DEVICE)\n" +
                               "mfw: cannot use serial device " + c.device + ": it is mfw's own terminal (" +
                               c.which + "); set MFW_DEVICE to the modem's device\n");
    EXPECT_EQ(pty.receive(1, 0.2), "");
    const termios after = pty.modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
  }
}

}  // namespace
