// What is due when on the virtual PC, given the time: the timer ticks and the keys. The line's pacer
// is beside it (line_pacer.h). Both machines drive these from their own clock (virtual time, or the
// monotonic clock) and call them with `now`; nothing here reads a clock or touches the system.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/pc/pc.h"
#include "platform/time.h"

namespace schedule {

using platform::Nanoseconds;
using platform::NEVER;

// The BIOS tick: tick k at start + k * 65536 / 1193182 s, on absolute times, so no drift builds up.
//   due       raises every tick whose time has come by `now` on the board, in order; how many
//   next      when the next tick is due
//   overdue   more than one tick is due: a late turn, or the process was stopped
//   resume    the time since the last tick stopped counts for nothing: the timetable starts again
class Ticks {
 public:
  void start(Nanoseconds at) { start_ = at; }
  uint64_t due(pc::Pc& pc, Nanoseconds now) {
    uint64_t raised = 0;
    while (next() <= now) {
      ++next_tick_;
      ++raised;
      pc.timer_tick();
    }
    return raised;
  }
  Nanoseconds next() const { return start_ + pc::tick_time(next_tick_); }
  bool overdue(Nanoseconds now) const { return start_ + pc::tick_time(next_tick_ + 1) <= now; }
  void resume(Nanoseconds now) { start_ = now + pc::tick_time(1) - pc::tick_time(next_tick_); }

 private:
  Nanoseconds start_ = 0;
  uint64_t next_tick_ = 1;
};

// The keyboard: keys typed wait in it and reach the controller one at a time, the next one
// KEY_INTERVAL_NS after the program read the one before from the controller.
//   add              keys typed (a terminal's bytes, a test's script)
//   feed             presses the waiting key on the board if it is due; true when one was pressed
//   controller_read  the program read the controller's data port at `now`
//   next             when a waiting key is due; NEVER when none waits or the controller still holds one
class KeyFeed {
 public:
  void add(const uint8_t* keys, size_t count) { waiting_.insert(waiting_.end(), keys, keys + count); }
  void add(uint8_t key) { waiting_.push_back(key); }
  bool empty() const { return waiting_.empty(); }
  bool feed(pc::Pc& pc, Nanoseconds now) {
    if (waiting_.empty() || now < next_at_ || !pc.press_key(waiting_.front())) return false;
    waiting_.pop_front();
    return true;
  }
  void controller_read(Nanoseconds now) { next_at_ = now + pc::KEY_INTERVAL_NS; }
  Nanoseconds next(const pc::Pc& pc) const { return waiting_.empty() || pc.kbc.obf ? NEVER : next_at_; }

 private:
  std::deque<uint8_t> waiting_;
  Nanoseconds next_at_ = 0;
};

}  // namespace schedule
