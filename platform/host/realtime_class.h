// The processor for the run on Linux: a real-time scheduling class, where the system grants one
// without asking anyone.
//
// Pacing the line at 115200 bit/s takes a wake-up about every millisecond, on time; on a busy machine
// an ordinary process is woken late and the line idles, and the pacer may not make up more than the
// modem's XOFF allows. So from the port's take-over to the way out the machine asks for SCHED_RR at
// the lowest real-time priority when the process may take it by itself: as root or with
// CAP_SYS_NICE, or under an RLIMIT_RTPRIO above 0. Its children start in the normal class
// (SCHED_RESET_ON_FORK), and RLIMIT_RTTIME is lowered first, so that a bug that spins without ever
// blocking is stopped by the kernel (SIGXCPU, then SIGKILL) instead of holding a processor.
// A process that was started in another class than the normal one (chrt, a batch or idle class)
// keeps it. Where the class is not allowed nothing is said and nothing changes; no limit is raised
// and no other service is asked.
//
//   take         asks for the class, once; nothing when not `wanted` (MFW_REALTIME=0)
//   give_back    the class and the limit as they were; idempotent, and the destructor calls it
//   leave        give_back after the soft limit's SIGXCPU: a machine too slow to let the run block
//                each second keeps the run going in the normal class; false when none was held
//   description  the scheduling the run got, in a few words (for the trace)
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <string>

namespace host {

// MFW_REALTIME's value (null: unset): anything but "0" lets the run ask for the class.
bool realtime_wanted(const char* setting);

// The kernel's rule for a process without CAP_SYS_NICE: a real-time `priority` up to the soft
// RLIMIT_RTPRIO `limit`, the limit itself included.
bool rtprio_allows(rlim_t limit, int priority);

class RealtimeClass {
 public:
  RealtimeClass() = default;
  ~RealtimeClass() { give_back(); }
  RealtimeClass(const RealtimeClass&) = delete;
  RealtimeClass& operator=(const RealtimeClass&) = delete;

  void take(bool wanted);
  void give_back();
  bool leave();
  std::string description() const;
  bool taken() const { return taken_; }

 private:
  enum class Outcome { not_asked, turned_off, kept_own, not_allowed, taken, left };
  Outcome outcome_ = Outcome::not_asked;
  bool taken_ = false;
  int policy_ = SCHED_OTHER;  // as found, SCHED_RESET_ON_FORK included
  sched_param parameters_{};
  rlimit rttime_{};
};

}  // namespace host
