// Models of the devices behind the line, in virtual time, for the pacer's and the real-time turns'
// tests: what each kind of Linux device does with the bytes written to it and what it tells of them,
// and the modem at the far end with its XOFF and XON.
//
//   pty   the kernel's buffer, read by the far end as soon as bytes come (or every `drain`); nothing
//         counted (TIOCOUTQ reads 0), the far end's bytes readable at once
//   uart  the 8250 driver: a 4 KiB buffer TIOCOUTQ counts, a 16-byte FIFO it does not, the shift
//         register; the line status tells when FIFO and shift register are empty (TIOCSER_TEMT);
//         received bytes readable at the end of their stop bit
//   usb   a USB-serial driver whose TIOCOUTQ reads 0 throughout, an adapter that sends at the bit
//         rate and hands received bytes over only after its latency timer
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/schedule/line_pacer.h"
#include "platform/uart_regs.h"

namespace line_model {

using schedule::Nanoseconds;
using schedule::NEVER;

enum class Kind { pty, uart, usb };

struct Setup {
  Kind kind = Kind::pty;
  uint64_t character = 0;                       // ns per character at the programmed rate
  double line_slowness = 1.0;                   // the real line's character time over the programmed one
  Nanoseconds drain = 0;                        // pty: the far end reads every this long (0: at once)
  Nanoseconds pause_from = 0, pause_until = 0;  // pty: and reads nothing in between
  size_t capacity = 4096;                       // pty: bytes its buffer holds unread
  Nanoseconds rx_latency = 0;                   // usb: the adapter's latency timer
  uint64_t xoff_after = 0;      // the modem sends XOFF on receiving this byte (from 1; 0: never)
  Nanoseconds hold = 0;         // and XON this long after
  Nanoseconds gone_at = NEVER;  // the far end goes away
};

class Device final : public schedule::LineEnd {
 public:
  explicit Device(const Setup& setup) : s_(setup) {}

  // The time the pacer's next call happens at: moves the line and the modem up to it.
  void advance(Nanoseconds now) {
    while (!in_transit_.empty() && in_transit_.front().at <= now) {
      const Transit t = in_transit_.front();
      in_transit_.pop_front();
      if (t.at >= s_.gone_at) continue;
      modem_receives(t);
    }
    now_ = now;
  }

  // When something next happens on the line: a byte reaches the modem, or one from it becomes
  // readable; NEVER when nothing will.
  Nanoseconds next_event() const {
    Nanoseconds next = NEVER;
    if (!in_transit_.empty()) next = in_transit_.front().at;
    if (!to_pc_.empty()) next = std::min(next, to_pc_.front().at);
    if (s_.gone_at != NEVER && !gone_told_) next = std::min(next, s_.gone_at);
    return next;
  }
  bool readable(Nanoseconds now) const {
    return (!to_pc_.empty() && to_pc_.front().at <= now) || now >= s_.gone_at;
  }

  bool is_open() const override { return true; }

  long write(const uint8_t* bytes, size_t count) override {
    if (now_ >= s_.gone_at) return -1;
    const uint64_t line_character =
        static_cast<uint64_t>(static_cast<double>(s_.character) * s_.line_slowness);
    for (size_t i = 0; i < count; ++i) {
      Nanoseconds at = now_;
      if (s_.kind == Kind::pty) {
        if (in_transit_.size() == s_.capacity) return static_cast<long>(i);
        // the far end reads at its next read
        if (s_.drain != 0) at = (now_ / s_.drain + 1) * s_.drain;
        if (at >= s_.pause_from && at < s_.pause_until) at = s_.pause_until;
      } else {
        line_free_at_ = std::max(line_free_at_, now_) + line_character;
        at = line_free_at_;
      }
      in_transit_.push_back({at, bytes[i]});
      written_.push_back(now_);
    }
    return static_cast<long>(count);
  }

  int held() override {
    if (now_ >= s_.gone_at) return -1;
    if (s_.kind != Kind::uart) return -1;  // a pty's queue and this USB driver's both read 0
    // Bytes not yet started on the line; the FIFO keeps up to 16 of them out of TIOCOUTQ's count.
    const uint64_t line_character =
        static_cast<uint64_t>(static_cast<double>(s_.character) * s_.line_slowness);
    uint64_t unstarted = 0;
    bool transmitting = false;
    for (const Transit& t : in_transit_) {
      if (t.at - line_character > now_) ++unstarted;
      transmitting = true;
    }
    const uint64_t queued = unstarted > FIFO ? unstarted - FIFO : 0;
    return static_cast<int>(queued) + (transmitting ? 1 : 0);
  }

  long read(uint8_t* bytes, size_t count) override {
    if (now_ >= s_.gone_at) {
      gone_told_ = true;
      return -1;
    }
    size_t n = 0;
    while (n < count && !to_pc_.empty() && to_pc_.front().at <= now_) {
      bytes[n++] = to_pc_.front().byte;
      to_pc_.pop_front();
    }
    return static_cast<long>(n);
  }

  // The modem's side.
  const std::vector<Nanoseconds>& arrivals() const { return arrivals_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::vector<Nanoseconds>& written() const { return written_; }
  // Bytes that reached the modem after it sent its XOFF and before its XON (after it in the same
  // read of a pty's far end too).
  uint64_t past_xoff() const { return past_xoff_; }

 private:
  static constexpr uint64_t FIFO = 16;
  struct Transit {
    Nanoseconds at;  // reaches the modem
    uint8_t byte;
  };
  struct ToPc {
    Nanoseconds at;  // readable by the host
    uint8_t byte;
  };

  void modem_receives(const Transit& t) {
    const Nanoseconds at = t.at;
    arrivals_.push_back(at);
    bytes_.push_back(t.byte);
    if (xoff_at_ != NEVER && at <= xon_at_) ++past_xoff_;
    if (arrivals_.size() == s_.xoff_after) {
      xoff_at_ = at;
      xon_at_ = at + s_.hold;
      send_to_pc(XOFF, xoff_at_);
      send_to_pc(XON, xon_at_);
    }
  }

  // A byte from the modem crosses the line (not on a pty) and waits for the adapter's latency.
  void send_to_pc(uint8_t byte, Nanoseconds at) {
    const Nanoseconds crossed = s_.kind == Kind::pty ? at : at + s_.character;
    to_pc_.push_back({crossed + s_.rx_latency, byte});
  }

  Setup s_;
  Nanoseconds now_ = 0;
  Nanoseconds line_free_at_ = 0;
  std::deque<Transit> in_transit_;
  std::deque<ToPc> to_pc_;
  std::vector<Nanoseconds> arrivals_, written_;
  std::vector<uint8_t> bytes_;
  Nanoseconds xoff_at_ = NEVER, xon_at_ = NEVER;
  bool gone_told_ = false;
  uint64_t past_xoff_ = 0;
};

}  // namespace line_model
