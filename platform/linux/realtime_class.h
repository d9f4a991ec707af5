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
//   description  the scheduling the run got, in a few words (for the trace)
//
// The soft limit's SIGXCPU leaves the class at once, in a handler, whatever the main line is doing
// (a loop that never blocks, a machine too slow to let the run block each second): the run goes on
// in the normal class, out of the hard limit's reach. A SIGXCPU while no class is held comes from
// outside (kill, RLIMIT_CPU) and asks the run to end, as the other ending signals do.
//   install_cpu_limit_handler  the handler for SIGXCPU, where it is still at its default; false
//                              otherwise (ignored at the start, or someone else's)
//   cpu_limit_from_outside     a SIGXCPU came while no class was held; taken, so once
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <string>

namespace host {

// The kernel's rule for a process without CAP_SYS_NICE: a real-time `priority` up to the soft
// RLIMIT_RTPRIO `limit`, the limit itself included.
bool rtprio_allows(rlim_t limit, int priority);
bool install_cpu_limit_handler();
bool cpu_limit_from_outside();

class RealtimeClass {
 public:
  RealtimeClass() = default;
  ~RealtimeClass() { give_back(); }
  RealtimeClass(const RealtimeClass&) = delete;
  RealtimeClass& operator=(const RealtimeClass&) = delete;

  void take(bool wanted);
  void give_back();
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
