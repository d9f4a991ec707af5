#include "platform/host/realtime_class.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

}  // namespace

bool rtprio_allows(rlim_t limit, int priority) {
  return priority >= 0 && limit >= static_cast<rlim_t>(priority);
}

bool realtime_wanted(const char* setting) { return setting == nullptr || std::strcmp(setting, "0") != 0; }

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
}

// A process without CAP_SYS_NICE may not clear SCHED_RESET_ON_FORK once set, nor raise a hard limit
// it lowered: the class goes back with the flag then, and the hard limit stays (it bounds only
// real-time classes, which the process no longer has).
void RealtimeClass::give_back() {
  if (!taken_) return;
  taken_ = false;
  if (sched_setscheduler(0, policy_, &parameters_) != 0) {
    (void)sched_setscheduler(0, policy_ | SCHED_RESET_ON_FORK, &parameters_);
  }
  if (setrlimit(RLIMIT_RTTIME, &rttime_) != 0) {
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) == 0) {
      current.rlim_cur = std::min(rttime_.rlim_cur, current.rlim_max);
      (void)setrlimit(RLIMIT_RTTIME, &current);
    }
  }
}

bool RealtimeClass::leave() {
  if (!taken_) return false;
  give_back();
  outcome_ = Outcome::left;
  return true;
}

std::string RealtimeClass::description() const {
  switch (outcome_) {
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
