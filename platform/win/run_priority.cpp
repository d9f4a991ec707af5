/*
 * Raises the process to the high priority class at most once and later puts back the class it
 * found; description reports the outcome in a few words.
 */
#include "platform/win/run_priority.h"

namespace win {

void RunPriority::take(bool wanted) {
  if (asked_) return;
  asked_ = true;
  wanted_ = wanted;
  if (!wanted) return;
  previous_ = GetPriorityClass(GetCurrentProcess());
  // A failed query (0), or a class that is already high or real-time, is left alone.
  if (previous_ == 0 || previous_ == HIGH_PRIORITY_CLASS || previous_ == REALTIME_PRIORITY_CLASS) return;
  taken_ = SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS) != 0;
  // raised_ outlives give_back, so description still reports the raise after the class has been
  // given back.
  raised_ = taken_;
}

void RunPriority::give_back() {
  if (!taken_) return;
  taken_ = false;
  (void)SetPriorityClass(GetCurrentProcess(), previous_);
}

std::string RunPriority::description() const {
  if (!asked_) return "normal";
  if (!wanted_) return "normal (MFW_REALTIME=0)";
  if (raised_) return "high priority class";
  if (previous_ == HIGH_PRIORITY_CLASS) return "high priority class, as started";
  if (previous_ == REALTIME_PRIORITY_CLASS) return "real-time priority class, as started";
  return "normal (the high priority class was refused)";
}

}  // namespace win
