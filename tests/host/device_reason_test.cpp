// Why a serial device cannot be used, as the user reads it: who holds a busy port and how, the
// permission with owner, group and mode, and the hint only where it helps.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host_support.h"
#include "platform/linux/host_machine.h"
#include "platform/linux/device_sentences.h"
#include "platform/linux/linux_devices.h"
#include "platform/posix/serial_device.h"
#include "platform/platform.h"
#include "tests/support/same_cause_sentences.h"

namespace {

// Another program, under the name it gives itself, holding the pseudo-terminal's slave the way it
// says: exclusive mode, a flock, or both.
class Holder {
 public:
  Holder(const std::string& slave, const char* name, bool exclusive, bool lock) {
    test_support::Pipe ready;
    test_support::ChildOptions o;
    o.body = [&] {
      prctl(PR_SET_NAME, name);
      const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0 || (exclusive && ioctl(fd, TIOCEXCL) != 0) || (lock && flock(fd, LOCK_EX) != 0)) _exit(1);
      (void)!write(ready.write_end, "r", 1);
      pause();
      _exit(0);
    };
    child_ = std::make_unique<test_support::Child>(o);
    ready.close_write();
    char byte = 0;
    ready_ = read(ready.read_end, &byte, 1) == 1;
  }
  bool ready() const { return ready_; }
  std::string pid() const { return std::to_string(child_->pid()); }

 private:
  std::unique_ptr<test_support::Child> child_;
  bool ready_ = false;
};

const char MODEM_MANAGER_HINT[] =
    "; ModemManager takes modem ports: stop it (sudo systemctl stop ModemManager) or give the device the "
    "udev property ID_MM_DEVICE_IGNORE=1";

// Exclusive mode stops a user at the open and root after it: neither shares the line.
TEST(BusyDevice, ExclusiveModeIsRefusedEvenToRootAndTheHolderIsNamed) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  Holder holder(pty.slave, "ModemManager", true, false);
  ASSERT_TRUE(holder.ready());

  host::SerialDevice device{host::LINUX_DEVICES};
  int error = 0;
  ASSERT_FALSE(device.open(pty.slave, &error));
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(device.holding(), host::Holding::exclusive);
  EXPECT_EQ(host_test::told(host::open_failure_reason(pty.slave, error, true, device.holding())),
            "mfw: cannot use serial device " + pty.slave +
                ": in use: another program holds it in exclusive mode (open in ModemManager (pid " +
                holder.pid() + "))" + MODEM_MANAGER_HINT + "\n");
}

// A lock is seen before the question already (from /proc/locks), and told the same way at the open.
TEST(BusyDevice, ALockIsToldBeforeTheQuestion) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  Holder holder(pty.slave, "minicom", false, true);
  ASSERT_TRUE(holder.ready());

  const std::string line = "mfw: cannot use serial device " + pty.slave +
                           ": in use: another program holds its lock (open in minicom (pid " + holder.pid() +
                           "))\n";
  EXPECT_EQ(host_test::told(host::look_at_device(pty.slave, true).reason), line);
  host::SerialDevice device{host::LINUX_DEVICES};
  int error = 0;
  ASSERT_FALSE(device.open(pty.slave, &error));
  EXPECT_EQ(host_test::told(host::open_failure_reason(pty.slave, error, true, device.holding())), line);
}

// Held as picocom and tio hold a port (a lock and exclusive mode): the look before the question sees
// the lock, the open meets the exclusive mode; the user is told one cause once.
TEST(BusyDevice, TheSameCauseIsToldOnceBeforeTheQuestionAndNotAgainAtTheOpen) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  Holder holder(pty.slave, "picocom", true, true);
  ASSERT_TRUE(holder.ready());
  host_test::Pipe err;
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  {
    const host_test::MachineSetup setup = host_test::machine_on(pty.slave, null_fd, null_fd, err.write_end);
    host::HostMachine machine(setup.ends, setup.machine);
    EXPECT_TRUE(port_may_be_used(COM2_BASE, COM2_IRQ));
    (void)port_in(COM2_BASE + 5);  // the program's first touch of the UART opens the device
    EXPECT_FALSE(machine.line_open());
  }
  close(null_fd);
  EXPECT_EQ(err.drain(), "mfw: serial device " + pty.slave + " (from MFW_DEVICE)\n" +
                             "mfw: cannot use serial device " + pty.slave +
                             ": in use: another program holds its lock (open in picocom (pid " +
                             holder.pid() + "))\n");
}

// The same cause in the same words as on Windows.
TEST(OpenFailure, TellsACauseAsWindowsDoes) {
  for (const same_cause::Row& row : same_cause::ROWS) {
    const int error = row.cause == same_cause::Cause::in_use ? EBUSY : ENOENT;
    EXPECT_EQ(host_test::told(host::open_failure_reason("COM3", error, row.named_by_user)), row.told);
  }
}

// Owner, group and mode always; the group to join only where joining it would let the user in.
TEST(PermissionReason, NamesOwnerGroupAndModeAndTheGroupOnlyWhereItHelps) {
  host_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  const std::string pty_line = host_test::told(host::open_failure_reason(pty.slave, EACCES, true));
  EXPECT_NE(pty_line.find(": permission denied (owner "), std::string::npos) << pty_line;
  EXPECT_EQ(pty_line.find("group ("), std::string::npos) << pty_line;
  EXPECT_EQ(pty_line.find("usermod"), std::string::npos)
      << "no group helps on a pseudo-terminal: " << pty_line;

  const group* serial_group = getgrnam("dialout");
  if (serial_group == nullptr) serial_group = getgrnam("uucp");
  if (serial_group == nullptr) GTEST_SKIP() << "no dialout or uucp group here";
  const gid_t gid = serial_group->gr_gid;
  const std::string name = serial_group->gr_name;
  char path[] = "/tmp/mfw-port-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const bool owned = chown(path, 0, gid) == 0;
  ASSERT_EQ(chmod(path, 0660), 0);
  if (!owned) {
    unlink(path);
    GTEST_SKIP() << "cannot give a file to the " << name << " group here";
  }
  bool member = getegid() == gid;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  for (int i = 0; i < count; ++i) member = member || groups[i] == gid;

  const std::string line = host_test::told(host::open_failure_reason(path, EACCES, true));
  const std::string stat_part = ": permission denied (owner root, group " + name + ", mode -rw-rw----)";
  EXPECT_EQ(line, "mfw: cannot use serial device " + std::string(path) + stat_part +
                      (member ? ""
                              : "; add your user to the " + name + " group (sudo usermod -aG " + name +
                                    " \"$USER\") and log in again") +
                      "\n");
  ASSERT_EQ(chmod(path, 0600), 0);  // the group may not use it: joining it would not help
  EXPECT_EQ(host_test::told(host::open_failure_reason(path, EACCES, true)).find("usermod"),
            std::string::npos);
  unlink(path);
}

}  // namespace
