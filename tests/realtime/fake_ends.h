// Fake ends for the real-time machine, on a virtual clock: the line is one of the schedule tests'
// device models, and a case scripts what goes wrong (a fault on the line, a late wake-up, a request
// from outside, a console whose reader stalls). A wait moves the clock to the next thing due, so a
// whole run takes no wall-clock time and comes out the same every time.
//
// The ends of a process (die, exit_now) throw Ended, which the test catches.
#pragma once

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/line_model.h"
#include "platform/realtime/ends.h"

namespace fake {

using realtime::LineFault;
using realtime::LineIo;
using realtime::Nanoseconds;
using realtime::NEVER;

// How the process ended: by a request (its number) or with an exit code.
struct Ended {
  bool by_request;
  int number;  // the request's number, or the exit code
};

// The machine would wait for nothing at all: it would sleep for ever.
struct Stuck : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Console final : public platform::Console, public realtime::ConsoleEnd {
 public:
  void write(const uint8_t* bytes, size_t count, platform::Origin) override {
    out.append(reinterpret_cast<const char*>(bytes), count);
    if (stalled) backed_up = waiting = true;
  }
  void write_direct(uint8_t byte) override { out.push_back(static_cast<char>(byte)); }
  void flush() override {}
  void echo(uint8_t) override {}
  void set_background(uint8_t) override {}
  void set_attribute(uint8_t) override {}
  void clear() override {}
  void position(uint8_t, uint8_t) override {}
  void write_at_cursor(const char*) override {}
  void restore_mode() override {}
  void cursor_shape(uint8_t) override {}

  void before_error_line(bool) override {}
  void write_error(const std::string& line, bool) override {
    err += line;
    events.push_back("error: " + line);
  }
  realtime::OutputQueue output() const override {
    if (backed_up) return realtime::OutputQueue::backed_up;
    return waiting ? realtime::OutputQueue::waiting : realtime::OutputQueue::empty;
  }
  void push_output() override {
    if (stalled) return;
    backed_up = waiting = false;
  }
  size_t read_keys(uint8_t* keys, size_t count, bool* ended) override {
    const size_t n = std::min(count, typed.size());
    std::copy_n(typed.begin(), n, keys);
    typed.erase(0, n);
    *ended = keys_ended && typed.empty();
    return n;
  }
  bool awaiting_key() override { return std::exchange(question_elsewhere, false); }
  void set_keys_inert(bool) override {}
  void resume() override { events.push_back("resume"); }
  void restore() override { events.push_back("restore"); }

  std::string typed;                   // keys the keyboard has, read at the next turn
  bool keys_ended = false;             // then no more: the input has ended
  bool question_elsewhere = false;     // the next key awaited finds the question where the user cannot see it
  bool stalled = false;                // the reader takes nothing
  Nanoseconds takes_again_at = NEVER;  // a stalled reader starts taking everything then
  bool backed_up = false, waiting = false;
  std::string out, err;
  std::vector<std::string> events;  // restores, resumes and error lines, in order
};

// A request that arrives at a time.
struct Arrival {
  Nanoseconds at;
  realtime::RequestKind kind;
  int number = 0;
  std::string name;
};

// A fault on the line from a time on: the next `times` reads or writes give `result`.
struct Fault {
  Nanoseconds from = NEVER;
  bool on_write = false;
  LineIo result;
  int times = 1;
};

class Ends final : public realtime::ClockEnd, public realtime::SerialEnd, public realtime::FileEnd {
 public:
  explicit Ends(const line_model::Setup& line) : device(line) {}
  operator realtime::Ends() { return {*this, *this, console_, console_, *this}; }

  Nanoseconds now() override { return clock; }

  realtime::Ready wait(Nanoseconds deadline, const realtime::Want& want) override {
    ++waits;
    Nanoseconds wake = deadline;
    if (want.requests && !arrivals.empty()) wake = std::min(wake, arrivals.front().at);
    if (want.line_read) wake = std::min(wake, device.next_event());
    if (want.line_write && !due(true)) wake = clock;  // room again at once, unless it fails
    if (want.console) wake = std::min(wake, console_.stalled ? console_.takes_again_at : clock);
    // A terminal or pipe that has ended stays readable, as a ppoll on it sees it.
    const bool keys_ready = want.keys && (console_.keys_ended || !console_.typed.empty());
    if (keys_ready) wake = clock;
    if (wake == NEVER) throw Stuck("a wait for nothing at " + std::to_string(clock));
    wake = std::max(wake, clock);
    if (wake >= late_from && wake < late_until) wake += late_by;
    bool resume_unseen = false;
    if (wake >= stop_at) {
      wake += stop_for;
      arrivals.push_front(Arrival{wake, realtime::RequestKind::resumed, 18, "SIGCONT"});
      stop_at = NEVER;
      resume_unseen = resume_after_the_wait;
    }
    waits_at_the_same_time = wake == clock ? waits_at_the_same_time + 1 : 0;
    if (waits_at_the_same_time > SPIN_LIMIT) throw Stuck("the turns spin at " + std::to_string(clock));
    clock = wake;
    if (clock > time_limit) throw Stuck("past the time limit");
    if (clock >= console_.takes_again_at) console_.stalled = false;
    device.advance(clock);
    realtime::Ready ready;
    ready.requests = want.requests && !arrivals.empty() && arrivals.front().at <= clock && !resume_unseen;
    ready.line = want.line_read && (device.readable(clock) || due(false));
    ready.console = want.console;
    ready.keys = keys_ready;
    return ready;
  }

  realtime::Request take_request() override {
    realtime::Request r;
    if (arrivals.empty() || arrivals.front().at > clock) return r;
    r.kind = arrivals.front().kind;
    r.number = arrivals.front().number;
    r.name = arrivals.front().name;
    if (r.kind == realtime::RequestKind::resumed) device.advance(clock);
    arrivals.pop_front();
    return r;
  }
  [[noreturn]] void die(const realtime::Request& r) override {
    console_.events.push_back("die");
    throw Ended{true, r.number};
  }
  [[noreturn]] void exit_now(uint8_t code) override {
    console_.events.push_back("exit");
    throw Ended{false, code};
  }

  realtime::LineLook look(uint16_t) override {
    realtime::LineLook look;
    look.reason = looked;
    look.simulator = true;
    return look;
  }
  realtime::LineReason open(uint16_t) override {
    if (opened.cause != realtime::LineCause::none) return opened;
    facts_.open = true;
    facts_.kind = "pty";
    return {};
  }
  const realtime::LineFacts& facts() const override { return facts_; }
  LineIo read(uint8_t* bytes, size_t count) override {
    if (due(false)) return take_fault(false);
    return from_model(device.read(bytes, count));
  }
  LineIo write(const uint8_t* bytes, size_t count) override {
    if (due(true)) return take_fault(true);
    return from_model(device.write(bytes, std::min(count, short_writes ? size_t{1} : count)));
  }
  int held() override { return device.held(); }
  size_t unsent() override { return 0; }
  void set_rate(uint32_t bits_per_second) override { rate = bits_per_second; }
  void release() override {
    if (facts_.open) console_.events.push_back("release");
    facts_.open = false;
  }

  intptr_t file_open(const char*) override { return -1; }
  long file_read(intptr_t, uint8_t*, size_t) override { return -1; }
  void file_close(intptr_t) override {}

  Console& fake_console() { return console_; }

  Nanoseconds clock = 0;
  Nanoseconds time_limit = 600 * platform::NS_PER_SECOND;
  line_model::Device device;
  std::deque<Arrival> arrivals;
  std::vector<Fault> faults;
  bool short_writes = false;                                       // the device takes one byte a write
  Nanoseconds late_from = NEVER, late_until = NEVER, late_by = 0;  // wake-ups late meanwhile
  Nanoseconds stop_at = NEVER, stop_for = 0;                       // the process is stopped, then resumed
  // The resume's request is pending when the clock is read after the stop, but the wait that the
  // stop cut short did not see it (its signal came after the wait returned).
  bool resume_after_the_wait = false;
  uint32_t rate = 0;
  uint64_t waits = 0;
  // What the look before the question finds, and why the open fails (cause none: it opens).
  realtime::LineReason looked{realtime::LineCause::none, "/dev/fake", true, {}, {}};
  realtime::LineReason opened;

 private:
  bool due(bool on_write) const {
    for (const Fault& f : faults) {
      if (f.on_write == on_write && f.times > 0 && clock >= f.from) return true;
    }
    return false;
  }
  LineIo take_fault(bool on_write) {
    for (Fault& f : faults) {
      if (f.on_write == on_write && f.times > 0 && clock >= f.from) {
        --f.times;
        return f.result;
      }
    }
    return {};
  }
  static LineIo from_model(long n) {
    if (n < 0) return LineIo{0, LineFault::hung_up, {}};
    return LineIo{n, LineFault::none, {}};
  }

  // Waits that return at once, one after another, beyond which the turns are taken to spin.
  static constexpr int SPIN_LIMIT = 100000;
  int waits_at_the_same_time = 0;
  Console console_;
  realtime::LineFacts facts_{"/dev/fake"};
};

}  // namespace fake
