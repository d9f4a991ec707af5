#include "platform/schedule/line_pacer.h"

#include <algorithm>

namespace schedule {

void LinePacer::shift_started(uint8_t byte) {
  line_out_.push_back(byte);
  const uint64_t character = pc_.uart.character_time_ns();
  Nanoseconds begin = line_time_;
  if (!in_turn_) {
    // On the PC the main line refills an emptied queue at once; here it hears of it a batch
    // later. A character it starts right behind the one before continues the line from that
    // character's end, as it would have there; after a real pause the line starts now.
    if (shift_end_ <= line_time_ && shift_end_ + late_limit(character) >= line_time_) begin = shift_end_;
    schedule_changed_ = true;
  }
  shifting_ = true;
  shift_end_ = begin + character;
  end_.character_started();
}

void LinePacer::frame_changed() {
  flush();
  if (!in_turn_) schedule_changed_ = true;
  end_.frame_changed();
}

void LinePacer::flush() {
  if (line_out_.empty()) return;
  if (!end_.is_open() || end_gone_) {
    line_out_.clear();  // nothing on the line, or nobody at its end any more
    device_full_ = false;
    return;
  }
  const long n = end_.write(line_out_.data(), line_out_.size());
  if (n > 0) {
    line_out_.erase(line_out_.begin(), line_out_.begin() + n);
    device_free_at_ =
        std::max(device_free_at_, clock_) + static_cast<uint64_t>(n) * pc_.uart.character_time_ns();
  } else if (n < 0) {
    line_out_.clear();
    end_gone_ = true;
  }
  device_full_ = !line_out_.empty();
}

void LinePacer::read_end() {
  const size_t room = RX_BACKLOG - rx_.size();
  if (room == 0) return;
  uint8_t bytes[READ_CHUNK];
  const long n = end_.read(bytes, std::min(room, sizeof bytes));
  if (n > 0) {
    rx_.insert(rx_.end(), bytes, bytes + n);
  } else if (n < 0) {
    end_gone_ = true;
  }
}

// Received bytes reach RBR one at a time, each once the one before has been read: no overrun.
void LinePacer::feed_receiver() {
  while (rx_ready()) {
    pc_.receive(rx_.front());
    rx_.pop_front();
  }
}

// When the device will hold no more than `limit` characters, those started and not yet written
// included, given what it `reported` it holds (-1: it cannot tell): what a line at the bit rate could not yet
// have sent, or the device's own count where that is more (then one character per character time from now):
// so an 8250's FIFO, which its driver does not count, holds no more than a line at the rate could have sent.
// A count of 0 from a device that counts its transmitter says it has sent everything. `now` or earlier: at
// once.
Nanoseconds LinePacer::device_free_for(int limit, int reported, Nanoseconds now, uint64_t character) {
  if (reported == 0 && strategy_.counts_transmitter) device_free_at_ = std::min(device_free_at_, now);
  const uint64_t pending = line_out_.size();
  if (!strategy_.line_behind) device_free_at_ = now;
  const Nanoseconds by_rate = std::max(device_free_at_, now) + pending * character;
  const uint64_t allowed = static_cast<uint64_t>(limit) * character;
  const Nanoseconds estimated = by_rate - std::min(by_rate, allowed);
  if (reported < 0 || static_cast<uint64_t>(reported) + pending <= static_cast<uint64_t>(limit))
    return estimated;
  return std::max(
      estimated,
      now + (static_cast<uint64_t>(reported) + pending - static_cast<uint64_t>(limit)) * character);
}

// Ends every character whose time is up, in order, each at its own time: the THR-empty interrupt
// of each runs before the next character starts. A device that still holds more than the strategy
// allows holds the next character back until it will have sent enough.
void LinePacer::run_transmitter(Nanoseconds now) {
  if (!shifting_ || end_gone_) return;  // a line whose far end has gone stays held
  const uint64_t character = pc_.uart.character_time_ns();
  if (now > shift_end_ + late_limit(character)) shift_end_ = now;
  if (!end_.is_open()) {
    end_due(now);  // nothing on the line: the characters go nowhere, in their time
    return;
  }
  if (device_full_ || now < resume_at_) return;  // the device is still busy
  const bool limited = strategy_.held_limit >= 0;
  int reported = limited && shift_end_ <= now ? end_.held() : -1;  // what it says, once a write
  while (shifting_ && shift_end_ <= now) {
    if (limited) {
      const Nanoseconds free = device_free_for(strategy_.held_limit, reported, now, character);
      if (free > now) {
        if (strategy_.line_behind) {
          shift_end_ = std::max(shift_end_, free);
        } else {
          // Nothing sends it away at the bit rate: the line keeps its lag and catches up with the
          // next write, a batch later.
          resume_at_ = now + strategy_.batch_characters * character;
        }
        break;
      }
    }
    end_one();
    // A device that counts its transmitter says at once what it has sent: one that sends faster
    // than its rate (an emulated UART) can then take the next character in the same turn.
    if (strategy_.counts_transmitter) {
      flush();
      if (device_full_) break;
      if (limited) reported = end_.held();
    }
  }
  line_time_ = now;
}

void LinePacer::end_due(Nanoseconds now) {
  while (shifting_ && shift_end_ <= now) end_one();
  line_time_ = now;
}

void LinePacer::end_one() {
  line_time_ = shift_end_;
  shifting_ = false;
  pc_.shift_complete();  // the next character starts here, if THR holds one
}

void LinePacer::serve(Nanoseconds now, bool readable) {
  clock_ = now;
  if (readable) read_end();
  feed_receiver();
  run_transmitter(now);
  flush();
}

Nanoseconds LinePacer::next_turn(Nanoseconds now) {
  Nanoseconds deadline = rx_ready() ? now : NEVER;
  lingering_ = false;
  if (!device_full_ && !end_gone_) {
    const Nanoseconds batch_end =
        shift_end_ + (strategy_.batch_characters - 1) * pc_.uart.character_time_ns();
    if (shifting_) {
      deadline = std::min(deadline, std::max(batch_end, resume_at_));
    } else if (batch_end > now) {
      deadline = std::min(deadline, batch_end);
      lingering_ = true;
    }
  }
  return deadline;
}

// While the line lingers a turn comes within a batch's time anyway, and what the main line started
// waits for it: a character the main line starts then continues the line from where it stopped.
bool LinePacer::turn_needed(bool other_due) {
  const bool needed = !lingering_ && (schedule_changed_ || other_due || rx_ready());
  schedule_changed_ = false;
  return needed;
}

void LinePacer::finish() {
  pc_.program_ended();
  // Each character lands in line_out; nothing is delivered for them any more.
  while (!pc_.transmitter_empty()) pc_.uart.shift_complete();
  shifting_ = false;
}

}  // namespace schedule
