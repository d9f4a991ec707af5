// build/mfw's scheduling class during a run, read from outside (sched_getscheduler on its pid) once
// it has taken over its port: a pseudo-terminal of the test's own, whose far end sees the wake-up.
// Real-time where this process could take that class itself; the normal class with MFW_REALTIME=0,
// and where the limit forbids it (RLIMIT_RTPRIO below the lowest priority without CAP_SYS_NICE, which
// root gives up too); a limit equal to that priority allows it.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using test_support::Child;
using test_support::ChildOptions;
using test_support::Stream;

constexpr int WAKE_UP_WAIT_MS = 10000;
constexpr auto TIME_LIMIT = std::chrono::seconds(20);

// In a child after fork: a real-time class may be taken only within RLIMIT_RTPRIO `rtprio`, as for a
// user without CAP_SYS_NICE. Only system calls, which are safe there.
void limit_realtime(rlim_t rtprio) {
  const rlimit limit{rtprio, rtprio};
  (void)setrlimit(RLIMIT_RTPRIO, &limit);
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  (void)prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);  // root would get it back at exec otherwise
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  data[CAP_SYS_NICE / 32].effective &= ~bit;
  data[CAP_SYS_NICE / 32].permitted &= ~bit;
  data[CAP_SYS_NICE / 32].inheritable &= ~bit;
  (void)syscall(SYS_capset, &header, data);
}

bool has_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective >> (capability % 32) & 1u) != 0;
}

constexpr rlim_t UNLIMITED = RLIM_INFINITY;  // no limit of the test's own: the process's own rights

// Whether a child of this process, under the limit `rtprio` or not, gets SCHED_RR at priority 1 by asking.
bool child_may_take_realtime(rlim_t rtprio) {
  ChildOptions o;
  o.body = [rtprio] {
    if (rtprio != UNLIMITED) limit_realtime(rtprio);
    const sched_param lowest{1};
    _exit(sched_setscheduler(0, SCHED_RR, &lowest) == 0 ? 0 : 1);
  };
  Child child(o);
  child.wait(TIME_LIMIT);
  return child.exited_normally() && child.exit_code() == 0;
}

struct Seen {
  bool running = false;  // still running when looked at
  int policy = -1;
  int priority = -1;
  rlim_t rttime_hard = 0;
};

// Starts mfw on a fresh pseudo-terminal and reads its class once it has sent its first bytes there
// (after a SIGXCPU, the real-time limit's warning, when `limit_reached`); then ends it.
Seen class_during_run(const std::vector<std::string>& settings, rlim_t rtprio, bool limit_reached = false) {
  Seen seen;
  const test_support::Pty device(test_support::Pty::as_created, false);
  EXPECT_TRUE(device.ok());
  if (!device.ok()) return seen;
  ChildOptions o;
  o.argv = {MFW_PROGRAM, "/q", "/b=115200"};
  o.environment = {"MFW_DEVICE=" + device.slave};
  o.environment.insert(o.environment.end(), settings.begin(), settings.end());
  o.unset = {"MFW_"};
  o.kept = {"MFW_LOCK_DIR"};
  o.input = o.output = o.error = Stream::null;
  if (rtprio != UNLIMITED) o.before_exec = [rtprio] { limit_realtime(rtprio); };
  Child mfw(o);
  const pid_t pid = mfw.pid();
  pollfd wake_up{device.master, POLLIN, 0};
  EXPECT_EQ(poll(&wake_up, 1, WAKE_UP_WAIT_MS), 1) << "mfw sent nothing to its device";
  if (wake_up.revents & POLLIN) {
    if (limit_reached) {
      mfw.signal(SIGXCPU);
      // Taken at the next turn, within a millisecond or so; looked at for up to 2 s.
      for (int tries = 0; tries < 200 && (sched_getscheduler(pid) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER;
           ++tries) {
        usleep(10000);
      }
    }
    seen.running = mfw.still_running();
    seen.policy = sched_getscheduler(pid);
    sched_param parameters{};
    if (sched_getparam(pid, &parameters) == 0) seen.priority = parameters.sched_priority;
    rlimit rttime{};
    if (prlimit(pid, RLIMIT_RTTIME, nullptr, &rttime) == 0) seen.rttime_hard = rttime.rlim_max;
  }
  mfw.signal(SIGTERM);
  mfw.wait(TIME_LIMIT);
  return seen;
}

TEST(RealtimeClass, TakenForTheRunWhereTheSystemAllowsIt) {
  const Seen seen = class_during_run({}, UNLIMITED);
  if (!child_may_take_realtime(UNLIMITED)) {
    EXPECT_EQ(seen.policy, SCHED_OTHER) << "not allowed here: nothing changes";
    return;
  }
  EXPECT_EQ(seen.policy, SCHED_RR | SCHED_RESET_ON_FORK);
  EXPECT_EQ(seen.priority, 1);
  EXPECT_LE(seen.rttime_hard, rlim_t{2000000}) << "a spinning run is stopped by the kernel";
}

// A machine too slow to let the run block once a second (an emulator, a small board): the kernel's
// warning takes the class away, and the run goes on in the normal class instead of ending.
TEST(RealtimeClass, LeftForTheNormalClassAtTheLimitsWarning) {
  if (!child_may_take_realtime(UNLIMITED)) GTEST_SKIP() << "no real-time class here";
  const Seen seen = class_during_run({}, UNLIMITED, true);
  EXPECT_TRUE(seen.running);
  EXPECT_EQ(seen.policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
}

TEST(RealtimeClass, NormalWithMfwRealtimeZero) {
  const Seen seen = class_during_run({"MFW_REALTIME=0"}, UNLIMITED);
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &own), 0);
  EXPECT_EQ(seen.policy, SCHED_OTHER);
  EXPECT_EQ(seen.rttime_hard, own.rlim_max);
}

// The kernel grants the class up to RLIMIT_RTPRIO, the limit's own value included; mfw asks for the
// lowest priority, 1. A limit above this process's own hard limit needs CAP_SYS_RESOURCE to set (a
// container may lack it): that row is left out then, and the rule is tests/host's.
TEST(RealtimeClass, TakenUpToTheLimitAndNotAboveIt) {
  const struct {
    rlim_t rtprio;
    int policy;
  } cases[] = {{0, SCHED_OTHER}, {1, SCHED_RR | SCHED_RESET_ON_FORK}};
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &own), 0);
  const bool may_raise = has_capability(CAP_SYS_RESOURCE);
  for (const auto& c : cases) {
    if (c.rtprio > own.rlim_max && !may_raise) continue;
    ASSERT_EQ(child_may_take_realtime(c.rtprio), c.rtprio >= 1)
        << "the kernel's rule, RLIMIT_RTPRIO " << c.rtprio;
    const Seen seen = class_during_run({}, c.rtprio);
    EXPECT_EQ(seen.policy, c.policy) << "RLIMIT_RTPRIO " << c.rtprio;
  }
}

}  // namespace
