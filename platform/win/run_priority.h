// The processor for the run on Windows: the high priority class, which any user may take.
//
// Pacing the line takes a wake-up about every millisecond, on time; on a busy machine a process of
// the normal class is woken late and the line idles. So from the port's take-over to the way out
// the process runs in HIGH_PRIORITY_CLASS, above every normal program and below the system's own
// real-time work (the real-time class needs a privilege an ordinary user lacks). A process started
// in the high or real-time class keeps it. MFW_REALTIME=0 leaves the class alone.
//
//   take         raises the class, once; nothing when not `wanted`
//   give_back    the class as it was; idempotent, and the destructor calls it
//   description  the class the run got, in a few words
#pragma once

#include <windows.h>

#include <string>

namespace win {

class RunPriority {
 public:
  RunPriority() = default;
  ~RunPriority() { give_back(); }
  RunPriority(const RunPriority&) = delete;
  RunPriority& operator=(const RunPriority&) = delete;

  void take(bool wanted);
  void give_back();
  std::string description() const;

 private:
  bool asked_ = false;
  bool wanted_ = false;
  bool taken_ = false;
  bool raised_ = false;  // the run got the high class from us
  DWORD previous_ = NORMAL_PRIORITY_CLASS;
};

}  // namespace win
