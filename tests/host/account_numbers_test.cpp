// The permission sentence of the statically linked mfw, which goes without the name service: owner
// and group by number, and no group hint, since whether the user is listed in the group is unknown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/linux/device_sentences.h"
#include "platform/linux/linux_devices.h"
#include "platform/pc_ports.h"
#include "platform/posix/serial_device.h"
#include "platform/realtime/line_sentences.h"

namespace {

TEST(PermissionReasonWithoutNames, GivesNumbersAndNoHint) {
  constexpr gid_t GROUP = 54321;  // a group the test does not run in
  char path[] = "/tmp/mfw-port-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const bool owned = chown(path, 0, GROUP) == 0;
  ASSERT_EQ(chmod(path, 0660), 0);
  if (!owned) {
    unlink(path);
    GTEST_SKIP() << "cannot give a file to group " << GROUP << " here";
  }
  EXPECT_EQ(realtime::problem_sentence(host::open_failure_reason(path, EACCES, true), COM2_BASE),
            "mfw: cannot use serial device " + std::string(path) +
                ": permission denied (owner 0, group 54321, mode -rw-rw----)\n");
  unlink(path);
}

}  // namespace
