// The real-time class's limit against a main line that never blocks (a long file read in one loop, a
// machine too slow to let the run block): the soft limit's SIGXCPU must take the class away at once,
// before the hard limit's SIGKILL, wherever the main line is. In a child process, which the kernel
// may kill.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "platform/linux/realtime_class.h"
#include "tests/support/child_process.h"

#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER 1
#endif
#endif
#ifndef THREAD_SANITIZER
#define THREAD_SANITIZER 0
#endif

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

enum ChildEnd { LEFT = 0, NO_CLASS = 2, STILL_REAL_TIME = 3 };

TEST(RealtimeLimit, TheWarningLeavesTheClassInALoopThatNeverBlocks) {
#if THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer holds a signal back until the next call it intercepts";
#endif
  test_support::ChildOptions o;
  o.body = [] {
    host::install_cpu_limit_handler();
    host::RealtimeClass realtime;
    realtime.take(true);
    if (!realtime.taken()) _exit(NO_CLASS);
    // Past the hard limit (2 s) without one blocking call.
    const double start = cpu_seconds();
    while (cpu_seconds() - start < 2.5) {
    }
    _exit((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER ? LEFT : STILL_REAL_TIME);
  };
  test_support::Child child(o);
  ASSERT_TRUE(child.wait(std::chrono::seconds(60)));
  const int status = child.status();
  if (WIFEXITED(status) && WEXITSTATUS(status) == NO_CLASS) GTEST_SKIP() << "no real-time class here";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), LEFT);
}

}  // namespace
