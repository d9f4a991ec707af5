// The Windows machine: the real-time machine (platform/realtime) over its Windows ends, with a COM
// port as its serial line and the console as screen and keyboard.
#pragma once

#include <string>

#include "platform/realtime/realtime_machine.h"
#include "platform/win/win_ends.h"

namespace win {

// The ends are built before the machine that runs on them, and outlive it.
struct WinEndsHolder {
  explicit WinEndsHolder(const WinEnds::Options& options) : ends(options) {}
  WinEnds ends;
};

class WinMachine final : private WinEndsHolder, public realtime::RealtimeMachine {
 public:
  WinMachine(const WinEnds::Options& ends_options, Options options)
      : WinEndsHolder(ends_options), RealtimeMachine(ends, paced_for_windows(std::move(options))) {}

 private:
  // Single wakes under Wine come up to about 20 ms late; the pacer makes such a lag up a few
  // characters a write, so the far end still never gets a burst.
  static constexpr realtime::Nanoseconds LATE_LIMIT = 20000000;

  static Options paced_for_windows(Options options) {
    options.late_limit = LATE_LIMIT;
    return options;
  }
};

}  // namespace win
