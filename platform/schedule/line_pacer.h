// The line's pacer: which characters of the UART end by when, which bytes go to the device behind
// the line, and when the next turn must come. It is given the time and never reads a clock.
//
// A character goes to the device when it starts in the UART's shift register, never before; it ends
// one character time later, when the THR-empty interrupt may start the next. A real-time machine
// wakes once per batch of character times (the device kind's strategy) and ends every character due
// by then, each at its own time, writing what they started together; a machine in virtual time
// wakes at each character's end. Received bytes reach RBR before the characters due are ended, so
// an XOFF read in a turn holds the transmitter at once.
//
// A far end that has gone (a write or a read says so: a hang-up, a failed device) takes nothing
// more: its line stays held as an XOFF would hold it, the character in the shift register never
// ends, and the program's own limit for a held line ends the run. A line with no device at all is
// another matter: its characters go nowhere, each in its time.
//
//   main_line_at    the main line touches the devices at `now`: a character it starts begins then,
//                   or right behind the one before when the line has just been running
//   turn_at         a turn starts at `now`: handlers run inside it; end_turn when it is over
//   shift_started   from the UART (the pacer is its line): its shift register took `byte`
//   frame_changed   from the UART: what started at the old rate goes to the device first, then the
//                   device hears of the new rate
//   serve           reads the device when `readable`, hands received bytes to RBR, ends the
//                   characters due by `now` and writes what they started
//   next_turn       when the line needs the next turn (NEVER: not for the line)
//   turn_needed     after the main line touched the devices: whether a turn must come sooner than
//                   planned (it, or `other_due`, made something due); clears what the main line changed
//   finish          the way out: every character THR and TSR hold is started, ready for the device
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/pc/pc.h"
#include "platform/schedule/schedule.h"

namespace schedule {

// The kinds of line behind a device, each fed its own way. What bounds the bytes that still reach
// the modem after its XOFF is what the kernel and the port hold once the program has seen it.
enum class LineKind : uint8_t {
  pseudo_terminal,  // a write reaches the far end at once; nothing but the machine paces it
  uart,             // a UART driver (8250): a driver buffer (TIOCOUTQ), then the FIFO and shift register
  usb,              // a USB adapter: the driver's buffer and URBs, then the adapter's own buffer
};

// How the pacer feeds one kind of line.
//   batch_characters    character times served per wake-up (and written together)
//   held_limit          no character starts while the device holds more than this; -1: no limit
//   counts_transmitter  the device's count includes its transmitter (an 8250's FIFO and shift
//                       register, from the line status), so a count of 0 means it has sent everything
//   line_behind         a line at the bit rate lies behind the device, so what it holds is also what
//                       such a line could not yet have sent of the writes; otherwise (a pty, whose
//                       far end reads at once) only the device's own count and this turn's writes
struct LineStrategy {
  uint64_t batch_characters;
  int held_limit;
  bool counts_transmitter;
  bool line_behind;
};

// What reaches the modem after its XOFF is what the device holds when the program reads it, the
// character the UART model is sending, and what the program had put in THR.
// pseudo-terminal: one wake-up per character would be some 11500 a second at 115200 bit/s, so 12
//   character times are served per wake-up and written together, none ahead of its time. After a
//   late wake-up the line catches up by at most 3 more characters per write, so the far end never
//   gets a burst of more than 15.
// uart: one character per wake-up, with one more queued in the driver at most, so that a wake-up
//   late by less than a character leaves no gap on the line: 2 past an XOFF, as the DOS driver on a
//   PC's 8250, 3 when the XOFF comes while that one is queued. With nothing queued a late wake-up
//   costs its lateness on the line each time.
// usb: the adapter holds what it was sent and reports received bytes only after its latency timer,
//   so one byte per wake-up would cost much and gain little: 8 characters per wake-up and 4 more to
//   catch up after a late one; what passes an XOFF is mostly the bytes sent during the adapter's
//   latency (low_latency set where it can be): 21 at 115200 bit/s with 1 ms, 194 with 16 ms.
constexpr LineStrategy line_strategy(LineKind kind) {
  switch (kind) {
    case LineKind::uart: return {1, 1, true, true};
    case LineKind::usb: return {8, 12, false, true};
    case LineKind::pseudo_terminal: break;
  }
  return {12, 14, false, false};
}

// The device behind the line, as the pacer sees it: a tty or pty on a real-time machine, the
// simulated modem's wire in virtual time, a model of a driver in tests.
class LineEnd {
 public:
  virtual ~LineEnd() = default;
  virtual bool is_open() const = 0;
  // Takes bytes to send: how many it took (0: none for now), or -1: the far end is gone.
  virtual long write(const uint8_t* bytes, size_t count) = 0;
  // What the device reports it still holds to send; -1 when it cannot tell (a pseudo-terminal, a
  // driver whose count stays 0).
  virtual int held() = 0;
  // Bytes received: how many (0: none now), or -1: nothing more will come.
  virtual long read(uint8_t* bytes, size_t count) = 0;
  // The UART's divisor or frame changed; what was started before has been written.
  virtual void frame_changed() {}
  // A character has started in the shift register (a machine in virtual time plans its end).
  virtual void character_started() {}
};

class LinePacer final : public pc::UartLine {
 public:
  // `wake_slack`: how late a wake-up may come beyond its batch before the lost time is given up
  // rather than made up by a burst faster than the bit rate (0 in virtual time, where none is late).
  LinePacer(pc::Pc& pc, LineEnd& end, Nanoseconds wake_slack) : pc_(pc), end_(end), wake_slack_(wake_slack) {}

  void set_strategy(const LineStrategy& strategy) { strategy_ = strategy; }
  const LineStrategy& strategy() const { return strategy_; }

  void main_line_at(Nanoseconds now) {
    in_turn_ = false;
    line_time_ = clock_ = now;
  }
  void turn_at(Nanoseconds now) {
    in_turn_ = true;
    line_time_ = clock_ = now;
  }
  void end_turn() { in_turn_ = false; }

  void shift_started(uint8_t byte) override;
  void frame_changed() override;
  void serve(Nanoseconds now, bool readable);
  Nanoseconds next_turn(Nanoseconds now);
  bool turn_needed(bool other_due);
  void finish();

  // Writes what has started and not yet been taken; what the device refuses waits for it.
  void flush();
  size_t unwritten() const { return line_out_.size(); }
  bool shifting() const { return shifting_; }
  // The device refused part of the last write: the line waits until it can take more.
  bool wants_write() const { return device_full_; }
  // There is room for received bytes and the far end may still send some.
  bool wants_read() const { return end_.is_open() && !end_gone_ && rx_.size() < RX_BACKLOG; }
  // The far end has gone: the line is held for good.
  bool end_gone() const { return end_gone_; }

  static constexpr size_t RX_BACKLOG = 4096;  // bytes read from the device, waiting for RBR to be free

 private:
  static constexpr size_t READ_CHUNK = 512;
  uint64_t late_limit(uint64_t character) const {
    return (strategy_.batch_characters - 1) * character + wake_slack_;
  }
  bool rx_ready() const { return !rx_.empty() && pc_.uart.rbr_free(); }
  Nanoseconds device_free_for(int limit, int reported, Nanoseconds now, uint64_t character);
  void read_end();
  void feed_receiver();
  void run_transmitter(Nanoseconds now);
  void end_due(Nanoseconds now);
  void end_one();

  pc::Pc& pc_;
  LineEnd& end_;
  Nanoseconds wake_slack_;
  LineStrategy strategy_ = line_strategy(LineKind::pseudo_terminal);

  // When a character that starts now starts: the current time, or the end of the character
  // before it while a turn ends the characters due.
  Nanoseconds line_time_ = 0;
  Nanoseconds clock_ = 0;  // the latest time the pacer was given
  bool in_turn_ = false;
  // When the device will have sent what it was given, were it a line at the bit rate.
  Nanoseconds device_free_at_ = 0;
  bool shifting_ = false;
  Nanoseconds shift_end_ = 0;      // when the character in the shift register has been sent
  std::vector<uint8_t> line_out_;  // characters started and not yet taken by the device
  bool device_full_ = false;
  Nanoseconds resume_at_ = 0;      // a write that caught up as far as it may: the next one not before
  bool schedule_changed_ = false;  // the main line started a character or changed the rate
  // The line went idle in the batch just served; a turn comes at the batch's end anyway, so a
  // character the main line starts meanwhile needs no wake-up of its own.
  bool lingering_ = false;

  std::deque<uint8_t> rx_;
  bool end_gone_ = false;  // the far end hung up or failed: nothing more goes or comes
};

}  // namespace schedule
