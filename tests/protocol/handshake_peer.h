// A scripted far end for the handshake: answers the wake-up sequence, echoes the rate probe at 9600
// bit/s, sends its identity once the PC is back at the user's rate, then its two erase reports.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "platform/uart_regs.h"
#include "tests/support/wire_bytes.h"

struct HandshakePeer : sim::LinePeer {
  // The script.
  std::vector<uint8_t> before_ack;      // bytes sent ahead of the acknowledgement
  int ack = wire::ACKS[1];              // -1: no answer at all
  sim::Nanoseconds ack_arrives_at = 0;  // when set: the acknowledgement reaches the PC at this moment
  int echo = wire::PROBE;               // -1: no echo
  uint64_t echo_after_ticks = 3;        // from the probe's arrival
  uint16_t echo_divisor = wire::PROBE_READ_DIVISOR;
  sim::Nanoseconds echo_arrives_at = 0;  // when set: the echo reaches the PC at this moment instead
  std::vector<uint8_t> identity = {0x00, 13, 0, 0x5A};
  std::vector<uint8_t> reports = {21, 22};
  // The first report comes just after the `first_report_ticks`th tick that follows the stage and
  // confirmation; the second `erase_ticks` later, shifted by `erase_offset_ns` (negative: just
  // before that tick).
  uint64_t first_report_ticks = 1;
  int64_t first_report_offset_ns = 1000000;  // after that tick (negative: before it)
  uint64_t erase_ticks = 40;
  int64_t erase_offset_ns = 2000000;

  // What it saw.
  std::vector<uint16_t> divisors;       // every rate the PC programmed, one entry per change
  std::vector<uint8_t> after_identity;  // the PC's bytes after the identity was sent
  uint64_t first_report_tick = 0;       // the tick after which the first report was sent

  HandshakePeer(sim::SimMachine& machine, uint16_t user_divisor) : m_(machine), user_divisor_(user_divisor) {
    m_.attach_peer(this);
  }
  ~HandshakePeer() override { m_.attach_peer(nullptr); }

  // Ready for another handshake with the same script.
  void rearm() {
    state_ = State::wake;
    matched_ = 0;
    after_identity.clear();
  }

  void byte_from_pc(uint8_t byte, uint16_t divisor) override {
    switch (state_) {
      case State::wake:
        matched_ = byte == wire::WAKEUP[matched_] ? matched_ + 1 : (byte == wire::WAKEUP[0] ? 1 : 0);
        if (matched_ == sizeof wire::WAKEUP) {
          matched_ = 0;  // a silent modem (no ack) keeps listening for the next wake-up
          if (ack < 0) break;
          for (uint8_t b : before_ack) m_.send_to_pc(b, user_divisor_);
          if (ack_arrives_at != 0) {
            m_.schedule(ack_arrives_at - character_time(user_divisor_),
                        [this] { m_.send_to_pc(static_cast<uint8_t>(ack), user_divisor_); });
          } else {
            m_.send_to_pc(static_cast<uint8_t>(ack), user_divisor_);
          }
          state_ = State::probe;
        }
        break;
      case State::probe:
        if (byte == wire::PROBE && divisor == wire::PROBE_SENT_DIVISOR && echo >= 0) {
          state_ = State::echo_scheduled;
          const sim::Nanoseconds at = echo_arrives_at != 0 ? echo_arrives_at - character_time(echo_divisor)
                                                           : m_.now() + sim::tick_time(echo_after_ticks);
          m_.schedule(at, [this] {
            m_.send_to_pc(static_cast<uint8_t>(echo), echo_divisor);
            state_ = State::echo_sent;
          });
        }
        break;
      case State::identity_sent:
        after_identity.push_back(byte);
        if (after_identity.size() == 3 && after_identity[0] != 0) schedule_reports();
        break;
      default: break;
    }
  }

  void pc_divisor_changed(uint16_t divisor) override {
    // Called for each byte of the latch: count a rate once.
    if (divisors.empty() || divisors.back() != divisor) divisors.push_back(divisor);
    if (state_ == State::echo_sent && divisor == user_divisor_) {
      state_ = State::identity_sent;
      // Sent once the PC is back at its rate: the echo has been read by then.
      m_.schedule(m_.now() + 1000000, [this] {
        for (uint8_t b : identity) m_.send_to_pc(b, user_divisor_);
      });
    }
  }

 private:
  enum class State { wake, probe, echo_scheduled, echo_sent, identity_sent };

  void schedule_reports() {
    if (reports.empty()) return;
    first_report_tick = m_.ticks() + first_report_ticks;
    m_.schedule(static_cast<sim::Nanoseconds>(static_cast<int64_t>(sim::tick_time(first_report_tick)) +
                                              first_report_offset_ns),
                [this] { m_.send_to_pc(reports[0], user_divisor_); });
    if (reports.size() < 2) return;
    const sim::Nanoseconds second = sim::tick_time(first_report_tick + erase_ticks);
    m_.schedule(static_cast<sim::Nanoseconds>(static_cast<int64_t>(second) + erase_offset_ns),
                [this] { m_.send_to_pc(reports[1], user_divisor_); });
  }

  sim::SimMachine& m_;
  uint16_t user_divisor_;
  State state_ = State::wake;
  size_t matched_ = 0;
};
