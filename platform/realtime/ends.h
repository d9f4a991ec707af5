// The ends of the real-time machine: everything it needs of the operating system, as a few calls
// that a back end supplies (platform/host for Linux, platform/win for Windows) and that tests
// replace with fakes on a virtual clock. The machine never learns which back end it runs on.
//
//   now          the monotonic clock
//   wait         one wait until `deadline` or until one of the ends asked for is ready; at once when
//                the deadline has passed; what was ready
//   take_request the next request from outside (a break, a hang-up of the terminal, a resume after a
//                stop, an end); none left: kind none
//   die          the run ends as the request would have ended it without us (the parent sees it)
//   exit_now     the process ends with `code`, nothing more written: every way out ends here or in
//                die, never through the C library's exit, whose flush of stdio would write a
//                buffer inherited from a parent (a forked test) a second time
//   take_priority   the run's scheduling raised where the system allows it, from the port's
//                take-over; give_back_priority at the way out; scheduling says what it got
//   look_at_line what can be said of the device for a port before it is opened
//   open_line    the device for a port: empty when open, else the line that tells why not
//   line_*       the open device, non-blocking; a fault says what happened, the machine tells it
//   read_keys    keystrokes read now; `ended` once none can come any more
//   set_keys_inert  the keyboard lock: no key, not even the break key, has any effect
//   console      standard output, the screen and the terminal modes
//   file_*       the program's files, read as stored; a handle is the back end's own number
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/schedule/line_pacer.h"
#include "platform/time.h"

namespace realtime {

using platform::Nanoseconds;
using platform::NEVER;

// The ends a turn may wait for besides its deadline.
struct Want {
  bool requests = false;  // a break, an end, a resume
  bool line_read = false;
  bool line_write = false;
  bool keys = false;
  bool console = false;  // room for what standard output has queued
};

// What a wait found ready.
struct Ready {
  bool requests = false;
  bool line = false;  // readable, or hung up
  bool keys = false;
  bool console = false;
};

// A hang-up (the terminal or the session went away) ends the run before the port is taken, and
// counts as the break key from then on: a flash is never cut in half for a lost session.
enum class RequestKind : uint8_t { none, break_key, hang_up, resumed, end };
struct Request {
  RequestKind kind = RequestKind::none;
  int number = 0;    // the back end's own number (a signal), for die()
  std::string name;  // for "mfw: ended by NAME"
};

enum class LineFault : uint8_t { none, hung_up, failed };
// A read or write: bytes moved (0: none now), or a fault with its reason.
struct LineIo {
  long count = 0;
  LineFault fault = LineFault::none;
  std::string reason;  // for failed: the system's words
};

struct LineLook {
  std::string choice;      // the line that names the device and how it was chosen; empty: none
  std::string problem;     // why it cannot be used; empty: it looks usable
  bool simulator = false;  // it can lead only to a simulator (a pseudo-terminal)
  std::string refusal;     // the line that refuses the demonstration image for it
};

// The console as the machine drives it: the program's operations, and the queue and modes a way
// out and the turns need. A console that never queues keeps the defaults.
class ConsoleEnd : public platform::Console {
 public:
  // Before a line on standard error: standard output written out first (in a hurry, waiting for
  // nobody), and an open progress line ended.
  virtual void before_error_line(bool in_a_hurry) = 0;
  virtual void write_error(const std::string& line, bool in_a_hurry) = 0;
  virtual bool output_waiting() const { return false; }
  virtual bool output_backed_up() const { return false; }
  virtual void push_output() {}
  virtual bool input_in_background() const { return false; }
  // A key is about to be awaited: the keyboard's modes from now on.
  virtual void awaiting_key() {}
  // Keys are inert and the keyboard is left to someone else (a pager): not to be read.
  virtual bool keys_left_alone() const { return false; }
  virtual void resume() {}     // after a stop: the keyboard modes and the cursor again
  virtual void restore() = 0;  // idempotent
};

class Ends {
 public:
  virtual ~Ends() = default;

  virtual Nanoseconds now() = 0;
  virtual Ready wait(Nanoseconds deadline, const Want& want) = 0;

  virtual Request take_request() = 0;
  [[noreturn]] virtual void die(const Request& request) = 0;
  [[noreturn]] virtual void exit_now(uint8_t code) = 0;

  virtual void take_priority() {}
  virtual void give_back_priority() {}
  virtual std::string scheduling() const { return "normal"; }

  virtual LineLook look_at_line(uint16_t base_address) = 0;
  virtual std::string device_for(uint16_t base_address) const = 0;  // its name; empty: none
  virtual std::string open_line(uint16_t base_address) = 0;
  virtual const std::string& line_name() const = 0;
  virtual bool line_is_open() const = 0;
  virtual LineIo line_read(uint8_t* bytes, size_t count) = 0;
  virtual LineIo line_write(const uint8_t* bytes, size_t count) = 0;
  virtual int line_held() = 0;       // what the device says it still holds; -1: it cannot tell
  virtual size_t line_unsent() = 0;  // what it has taken and not yet sent, as far as it can tell
  virtual schedule::LineStrategy line_strategy() const = 0;  // how its kind is fed
  virtual bool line_is_pseudo_terminal() const { return false; }
  virtual const char* line_kind() const = 0;  // its kind's name, for the trace
  virtual void line_set_rate(uint32_t bits_per_second) = 0;
  virtual void line_release() = 0;

  virtual size_t read_keys(uint8_t* keys, size_t count, bool* ended) = 0;
  virtual void set_keys_inert(bool inert) = 0;
  virtual ConsoleEnd& console() = 0;

  virtual intptr_t file_open(const char* name) = 0;                         // -1: cannot be opened
  virtual long file_read(intptr_t file, uint8_t* bytes, size_t count) = 0;  // 0: end; -1: error
  virtual void file_close(intptr_t file) = 0;
};

}  // namespace realtime
