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
  struct Options : WinEnds::Options {
    // The program carries our generated image: it may go only where the user says the port leads
    // to our simulator (MFW_DEMO_IMAGE=1); Windows cannot tell a simulator's port from a modem's.
    bool generated_image = true;
    bool demo_image_allowed = false;
    realtime::AcceptedIdentity accepted;  // what the firmware is for
  };

  explicit WinMachine(const Options& options)
      : WinEndsHolder(options), RealtimeMachine(ends, machine_options(options)) {}

 private:
  // Single wakes under Wine come up to about 20 ms late; the pacer makes such a lag up a few
  // characters a write, so the far end still never gets a burst.
  static constexpr realtime::Nanoseconds LATE_LIMIT = 20000000;

  static realtime::RealtimeMachine::Options machine_options(const Options& options) {
    realtime::RealtimeMachine::Options o;
    o.generated_image = options.generated_image;
    o.demo_image_allowed = options.demo_image_allowed;
    o.late_limit = LATE_LIMIT;
    o.accepted = options.accepted;
    return o;
  }
};

}  // namespace win
