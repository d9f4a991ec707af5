// The ends of the real-time machine: everything it needs of the operating system, as four small
// interfaces that a back end supplies (platform/linux over platform/posix, platform/win) and that
// tests replace with fakes on a virtual clock. The machine never learns which back end it runs on.
//
// ClockEnd     the clock, the one wait, the requests from outside, the ways out of the process, the
//              run's priority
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
// SerialEnd    the device behind the UART
//   look         what can be said of the device for a port before it is opened
//   open         the device for a port: cause none when open, else why not (line_reason.h)
//   facts        the device tried or open: its name, whether it is open, its kind and how it is fed
//   read, write  the open device, non-blocking; a fault says what happened, the machine tells it
// ConsoleEnd   standard output's queue, standard error, the keyboard's modes and the keys, beside
//              the program's own operations on standard output and the screen (platform::Console)
// FileEnd      the program's files, read as stored; a handle is the back end's own number
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/realtime/line_reason.h"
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
// Standard output's queue: bytes written that a descriptor has not taken yet, so many of them that
// the program should wait for the reader.
enum class OutputQueue : uint8_t { empty, waiting, backed_up };

// A read or write: bytes moved (0: none now), or a fault with its reason.
struct LineIo {
  long count = 0;
  LineFault fault = LineFault::none;
  std::string reason;  // for failed: the system's words
};

struct LineLook {
  LineReason reason;       // the device and how it was chosen; cause none: it looks usable
  bool simulator = false;  // it can lead only to a simulator (a pseudo-terminal)
};

// The device last tried, and how it is fed while it is open.
struct LineFacts {
  std::string name;  // the device for the port; empty: none
  bool open = false;
  bool pseudo_terminal = false;
  const char* kind = "";  // its kind's name, for the trace
  schedule::LineStrategy strategy = schedule::line_strategy(schedule::LineKind::pseudo_terminal);
};

class ClockEnd {
 public:
  virtual ~ClockEnd() = default;

  virtual Nanoseconds now() = 0;
  virtual Ready wait(Nanoseconds deadline, const Want& want) = 0;

  virtual Request take_request() = 0;
  [[noreturn]] virtual void die(const Request& request) = 0;
  [[noreturn]] virtual void exit_now(uint8_t code) = 0;

  virtual void take_priority() {}
  virtual void give_back_priority() {}
  virtual std::string scheduling() const { return "normal"; }
};

class SerialEnd {
 public:
  virtual ~SerialEnd() = default;

  virtual LineLook look(uint16_t base_address) = 0;
  virtual LineReason open(uint16_t base_address) = 0;
  virtual const LineFacts& facts() const = 0;
  virtual LineIo read(uint8_t* bytes, size_t count) = 0;
  virtual LineIo write(const uint8_t* bytes, size_t count) = 0;
  virtual int held() = 0;       // what the device says it still holds; -1: it cannot tell
  virtual size_t unsent() = 0;  // what it has taken and not yet sent, as far as it can tell
  virtual void set_rate(uint32_t bits_per_second) = 0;
  virtual void release() = 0;
};

// The console as the machine drives it beside the program's own operations on it (platform::Console):
// the queue and modes a way out and the turns need, and the keys. A console that never queues keeps
// the defaults.
class ConsoleEnd {
 public:
  virtual ~ConsoleEnd() = default;

  // Before a line on standard error: standard output written out first (in a hurry, waiting for
  // nobody), and an open progress line ended.
  virtual void before_error_line(bool in_a_hurry) = 0;
  virtual void write_error(const std::string& line, bool in_a_hurry) = 0;
  virtual OutputQueue output() const { return OutputQueue::empty; }
  virtual void push_output() {}
  // Keystrokes read now; `ended` once none can come any more.
  virtual size_t read_keys(uint8_t* keys, size_t count, bool* ended) = 0;
  // A key is about to be awaited: the keyboard's modes from now on. True, once, when the question
  // went where the keyboard's user cannot see it (standard output is not their terminal).
  virtual bool awaiting_key() { return false; }
  // The keyboard lock: no key, not even the break key, has any effect. Inert keys that the terminal
  // keeps from us (in the background) or leaves to someone else (a pager) are not worth reading.
  virtual void set_keys_inert(bool inert) = 0;
  virtual bool keys_worth_reading() const { return true; }
  virtual void resume() {}     // after a stop: the keyboard modes and the cursor again
  virtual void restore() = 0;  // idempotent
};

class FileEnd {
 public:
  virtual ~FileEnd() = default;

  virtual intptr_t file_open(const char* name) = 0;                         // -1: cannot be opened
  virtual long file_read(intptr_t file, uint8_t* bytes, size_t count) = 0;  // 0: end; -1: error
  virtual void file_close(intptr_t file) = 0;
};

// A back end's ends as the machine takes them; each outlives the machine.
struct Ends {
  ClockEnd& clock;
  SerialEnd& line;
  platform::Console& screen;  // standard output and the screen, as the program writes them
  ConsoleEnd& console;
  FileEnd& files;
};

}  // namespace realtime
