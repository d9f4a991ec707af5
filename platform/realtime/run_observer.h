// What the real-time machine tells whoever keeps an account of the run beside the program (the
// record and the progress lines of platform/record): the same events as the trace, without the
// bytes themselves. Times are the machine's clock (ends.h), from the same origin as the machine's
// start. Every call comes on the machine's one thread; none may block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/time.h"

namespace realtime {

class RunObserver {
 public:
  virtual ~RunObserver() = default;

  virtual void started(platform::Nanoseconds) {}
  // The device opened: its name as given to the back end, and its kind's name.
  virtual void line_opened(const std::string& /*path*/, const char* /*line_kind*/) {}
  virtual void rate(uint32_t /*bits_per_second*/) {}
  virtual void phase(platform::Nanoseconds, const char* /*name*/) {}
  virtual void identity(const ModemIdentity&) {}
  // What went onto the line and what came from it, when it did.
  virtual void sent(platform::Nanoseconds, size_t /*count*/) {}
  virtual void received(platform::Nanoseconds, const uint8_t* /*bytes*/, size_t /*count*/) {}
  // A hang-up came once the port was taken, and the run went on as after the break key.
  virtual void hangup_outlived() {}
  // The run's way out, once, after the line and the console were given back: its exit code (128 + n
  // for a signal), the final report's text, and the ending signal's name (empty: none).
  virtual void ended(platform::Nanoseconds, int /*exit_code*/, const std::string& /*message*/,
                     const std::string& /*signal*/) {}
};

}  // namespace realtime
