#include "platform/linux/realtime_class.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>

namespace host {

namespace {

constexpr int POLICY = SCHED_RR;
// Microseconds of processor time without one blocking call: the soft limit sends SIGXCPU, the hard
// one SIGKILL. A run blocks about every millisecond.
constexpr rlim_t RTTIME_SOFT = 1000000;
constexpr rlim_t RTTIME_HARD = 2000000;

bool has_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective >> (capability % 32) & 1u) != 0;
}

// What the kernel asks of a process that sets a real-time class for itself.
bool allowed(int priority) {
  rlimit rtprio{};
  const bool within_limit =
      getrlimit(RLIMIT_RTPRIO, &rtprio) == 0 && rtprio_allows(rtprio.rlim_cur, priority);
  return within_limit || has_capability(CAP_SYS_NICE);
}

const char* policy_name(int policy) {
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_RR: return "SCHED_RR";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_BATCH: return "SCHED_BATCH";
    case SCHED_IDLE: return "SCHED_IDLE";
    default: return "SCHED_OTHER";
  }
}

// The class as the process found it, for the limit's handler, published by `held` (stored last).
std::atomic<bool> held{false};
std::atomic<bool> left_by_limit{false};
std::atomic<bool> limit_from_outside{false};
int found_policy = SCHED_OTHER;
sched_param found_parameters{};

// The soft limit's SIGXCPU: a loop that never blocks (a long file, a slow machine) is still working
// for the run, so the class goes and the run goes on in the normal one, where the hard limit's SIGKILL
// cannot come. Only system calls here; the rest of the giving back waits for the main line.
void on_cpu_limit(int) {
  const int saved_errno = errno;
  if (held.exchange(false)) {
    if (sched_setscheduler(0, found_policy, &found_parameters) != 0) {
      (void)sched_setscheduler(0, found_policy | SCHED_RESET_ON_FORK, &found_parameters);
    }
    left_by_limit.store(true);
  } else {
    limit_from_outside.store(true);  // a request to end, for the next turn
  }
  errno = saved_errno;
}

}  // namespace

bool rtprio_allows(rlim_t limit, int priority) {
  return priority >= 0 && limit >= static_cast<rlim_t>(priority);
}

bool install_cpu_limit_handler() {
  struct sigaction current {};
  if (sigaction(SIGXCPU, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
      current.sa_handler != SIG_DFL) {
    return false;
  }
  struct sigaction limit {};
  limit.sa_handler = on_cpu_limit;
  sigemptyset(&limit.sa_mask);
  limit.sa_flags = SA_RESTART;
  return sigaction(SIGXCPU, &limit, nullptr) == 0;
}

bool cpu_limit_from_outside() { return limit_from_outside.exchange(false); }

void RealtimeClass::take(bool wanted) {
  if (outcome_ != Outcome::not_asked) return;
  if (!wanted) {
    outcome_ = Outcome::turned_off;
    return;
  }
  policy_ = sched_getscheduler(0);
  if (policy_ < 0 || sched_getparam(0, &parameters_) != 0 ||
      (policy_ & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) {
    outcome_ = Outcome::kept_own;
    return;
  }
  const int priority = sched_get_priority_min(POLICY);
  if (priority < 0 || !allowed(priority) || getrlimit(RLIMIT_RTTIME, &rttime_) != 0) {
    outcome_ = Outcome::not_allowed;
    return;
  }
  // The limit before the class, so that no moment runs real-time without it; only ever lowered.
  const rlimit bounded{std::min(rttime_.rlim_cur, RTTIME_SOFT), std::min(rttime_.rlim_max, RTTIME_HARD)};
  const sched_param realtime{priority};
  if (setrlimit(RLIMIT_RTTIME, &bounded) != 0 ||
      sched_setscheduler(0, POLICY | SCHED_RESET_ON_FORK, &realtime) != 0) {
    (void)setrlimit(RLIMIT_RTTIME, &rttime_);
    outcome_ = Outcome::not_allowed;
    return;
  }
  outcome_ = Outcome::taken;
  taken_ = true;
  found_policy = policy_;
  found_parameters = parameters_;
  left_by_limit.store(false);
  held.store(true);
}

// A process without CAP_SYS_NICE may not clear SCHED_RESET_ON_FORK once set, nor raise a hard limit
// it lowered: the class goes back with the flag then, and the hard limit stays (it bounds only
// real-time classes, which the process no longer has).
void RealtimeClass::give_back() {
  if (!taken_) return;
  taken_ = false;
  if (held.exchange(false) && sched_setscheduler(0, policy_, &parameters_) != 0) {
    (void)sched_setscheduler(0, policy_ | SCHED_RESET_ON_FORK, &parameters_);
  }
  if (left_by_limit.exchange(false)) outcome_ = Outcome::left;
  if (setrlimit(RLIMIT_RTTIME, &rttime_) != 0) {
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) == 0) {
      current.rlim_cur = std::min(rttime_.rlim_cur, current.rlim_max);
      (void)setrlimit(RLIMIT_RTTIME, &current);
    }
  }
}

std::string RealtimeClass::description() const {
  switch (taken_ && left_by_limit.load() ? Outcome::left : outcome_) {
    case Outcome::taken:
      return std::string("real-time ") + policy_name(POLICY) + " priority " +
             std::to_string(sched_get_priority_min(POLICY));
    case Outcome::left: return "normal (the real-time class left after a second without blocking)";
    case Outcome::turned_off: return "normal (MFW_REALTIME=0)";
    case Outcome::not_allowed: return "normal (a real-time class is not allowed)";
    case Outcome::kept_own:
      return std::string(policy_name(policy_)) + " priority " + std::to_string(parameters_.sched_priority) +
             ", as started";
    case Outcome::not_asked: break;
  }
  return "normal";
}

}  // namespace host
