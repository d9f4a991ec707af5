// The modem's download mode as the PC meets it on the serial line. It wakes on WAKEUP_CALL,
// answers the rate probe, tells its identity, erases, takes the loader and then the code as raw
// Intel HEX records into a 1 MiB flash, and at last runs the new code, which answers configuration
// lines.
//
// A passive state machine: no clock, no threads, no I/O, no allocation after construction. Its driver
// tells it what happened on the line and when; it answers with bytes to send, each at a divisor,
// which the driver takes with take_output() and puts on the line in order at once, and with the next
// time it wants to be woken (next_wakeup()). Times only ever grow.
//
// A byte sent by the PC at divisor d reaches the modem whatever its own rate: the download mode
// learns the user's rate from the wake-up sequence, as an autobauding receiver would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "modem/modem_protocol.h"
#include "platform/uart_regs.h"

namespace modem {

using Nanoseconds = uint64_t;
constexpr Nanoseconds NEVER = ~Nanoseconds{0};
constexpr Nanoseconds MILLISECOND = 1000000;

constexpr uint32_t FLASH_SIZE = 1u << 20;  // the x86-family controller's 20-bit address space
constexpr uint8_t ERASED = 0xFF;

// The modem's own delays. The defaults keep a demonstration lively and stay well inside the PC's
// limits (23 ticks before the stage-4 wake-up, 72 before the first configuration line).
struct Timings {
  Nanoseconds erase = 1500 * MILLISECOND;         // from report 21 to report 22
  Nanoseconds calculate_crc = 300 * MILLISECOND;  // from the end-of-file record to the verdict
  Nanoseconds restart = 200 * MILLISECOND;        // loader verdict to the loader listening
  Nanoseconds reset = 1000 * MILLISECOND;         // code verdict to the new code answering
};

// One pause of a transfer: XOFF (as many as `xoffs`) after a byte of the stream, XON `hold` later.
struct FlowPause {
  uint32_t after;
  Nanoseconds hold;  // NEVER: no XON
  uint8_t xoffs = 1;
};

enum class ProbeReply : uint8_t {
  listening,  // once the PC listens at 9600 bit/s, as it must
  at_once,    // straight away, at the probe's own rate (the PC is still draining)
  never,
};

enum class State : uint8_t {
  wait_wakeup,
  wait_probe,      // woken and acknowledged (after any delay); the probe must come at 19200 bit/s
  wait_listening,  // probe taken; the reply waits until the PC listens at 9600 bit/s
  wait_user_rate,  // probe answered; the identity waits until the PC is back at the user's rate
  wait_stage,      // identity sent; a stage code or the refusal byte comes next
  wait_confirmation,
  erasing,
  receiving,
  calculating_crc,
  restarting,  // into the loader, after the loader's verdict
  resetting,   // into the new code, after the code's verdict
  running,     // the new code, answering configuration lines
};

// Faults of one stage: its handshake and the transfer that follows it. The defaults are a sound modem.
struct StageFaults {
  uint8_t ack = ACKNOWLEDGEMENTS[0];
  uint8_t noise_before_ack = 0;  // bytes of line noise sent just before the acknowledgement
  Nanoseconds ack_delay = 0;     // the noise and the acknowledgement come this long after the wake-up
  uint8_t probe_reply = RATE_PROBE;
  ProbeReply probe_reply_when = ProbeReply::listening;
  Nanoseconds probe_reply_delay = 0;  // after the PC has begun to listen
  uint8_t country = ANY_COUNTRY;
  uint8_t platform = 13;
  uint8_t third = 0;
  uint8_t fourth = 1;

  // Byte counts run over the transfer's stream from 1; 0 means never.
  uint32_t report_after = 0;  // send `report` after this byte and take no more of the stream
  uint8_t report = REPORT_LINE_CHECKSUM;
  uint32_t xoff_after = 0;        // send XOFF after this byte ...
  Nanoseconds xon_delay = NEVER;  // ... and XON this long after it
  std::vector<FlowPause> pauses;  // more XOFFs, in the order of their bytes

  bool verdict_missing = false;
  uint8_t verdict = REPORT_IMAGE_GOOD;  // sent when the image is good
  Nanoseconds verdict_delay = 0;        // added to Timings::calculate_crc

  // A modem that dies: it sends nothing more from the moment it is in this state of this stage
  // (what it sent on the way in still goes out), or after this byte of the transfer.
  std::optional<State> silent_from;
  uint32_t silent_after = 0;
};

struct Faults {
  bool silent = false;  // sends nothing at all: no modem on the line
  StageFaults loader;   // the stage-2 handshake and the loader transfer
  StageFaults code;     // the stage-4 handshake and the code transfer
};

enum class Mode : uint8_t {
  download,  // the download mode the modem starts in: takes the loader after stage 2
  loader,    // the loader: takes the code after stage 4
  code,      // the new code
};

struct Sent {
  uint8_t byte;
  uint16_t divisor;
};

// What one transfer brought, for tests and the simulator's log.
struct TransferSummary {
  uint32_t bytes = 0;       // bytes of the stream taken
  uint32_t records = 0;     // records with a good checksum
  uint32_t data_bytes = 0;  // bytes written into the flash
  bool end_of_file = false;
  uint16_t start_segment = 0;  // from the start segment address record
  uint16_t start_offset = 0;
  // The transfer's time on the line: from the "erased" report to the end-of-file record, of which
  // `held` under the modem's XOFF. What is left is the time the PC had to fill.
  Nanoseconds began = 0;
  Nanoseconds ended = 0;
  Nanoseconds held = 0;
};

// The modem's flash, erased to ERASED. An erase rewrites only what was written since the last one,
// so a download of a few kilobytes does not cost a megabyte at each erase; a driver that runs many
// modems one after another (a fuzz target) can lend each the same flash.
class FlashMemory {
 public:
  FlashMemory();
  void erase();
  void write(uint32_t address, uint8_t byte);  // the address wraps within the 20-bit space
  const uint8_t* bytes() const { return bytes_.get(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t dirty_first_ = 0;  // what may differ from ERASED: [dirty_first_, dirty_end_)
  uint32_t dirty_end_ = FLASH_SIZE;
};

// A declared, switchable trace: what happened and one number that goes with it.
using Trace = void (*)(void* context, const char* event, uint32_t value);

class DownloadModem {
 public:
  // With `flash` the modem erases and uses that one (which must outlive it), else one of its own.
  explicit DownloadModem(Timings timings = {}, Faults faults = {}, FlashMemory* flash = nullptr);

  // The line.
  void byte_from_pc(uint8_t byte, uint16_t divisor, Nanoseconds now);
  void pc_divisor_changed(uint16_t divisor, Nanoseconds now);
  // Time has reached `now`: does whatever was due by then.
  void advance(Nanoseconds now);

  // What the modem wants.
  Nanoseconds next_wakeup() const;
  bool has_output() const { return out_count_ != 0; }
  Sent take_output();
  // True while the modem waits for the PC to change its rate (to send the probe, to listen for its
  // reply, to go back to its own); a driver that learns the rate by looking (a pseudo-terminal)
  // looks often then.
  bool awaiting_divisor() const;
  // The divisor at which the PC's next byte must come (the probe's), or 0 while the rate of the
  // bytes does not matter.
  uint16_t divisor_checked() const;

  // What the modem is.
  Mode mode() const { return mode_; }
  State state() const { return state_; }
  uint16_t user_divisor() const { return user_divisor_; }
  bool woken() const { return woken_; }  // a wake-up sequence has been seen
  // The PC's part is over: the new code runs, or the download ended in a report, a refusal or a
  // verdict other than 20, or none.
  bool download_over() const { return over_; }
  const uint8_t* flash() const { return flash_->bytes(); }
  const TransferSummary& loader_transfer() const { return summary_[0]; }
  const TransferSummary& code_transfer() const { return summary_[1]; }
  uint32_t config_lines() const { return config_lines_; }
  uint32_t protocol_errors() const { return protocol_errors_; }
  // The most bytes that came from the PC after one XOFF, before its XON (or to the end when none
  // came): how far the PC's line ran on once told to stop. 0 when no XOFF was sent.
  uint32_t most_past_xoff() const { return most_past_xoff_; }
  uint32_t refusals() const { return refusals_; }  // refusal bytes taken in place of a stage code
  uint32_t bytes_after_over() const { return bytes_after_over_; }  // bytes taken once download_over()

  void set_trace(Trace trace, void* context);

 private:
  static constexpr size_t OUTBOX = 1024;          // a power of two
  static constexpr size_t CONFIG_LINE_MAX = 200;  // the PC's pieces hold at most 80

  const StageFaults& stage_faults() const;
  void hold_line(Nanoseconds now);
  void release_line(Nanoseconds at);
  void note(const char* event, uint32_t value) const;
  void send(uint8_t byte);
  void send_at(uint8_t byte, uint16_t divisor);
  void wait_for_wakeup(bool over);
  bool matches_wakeup(uint8_t byte);
  TransferSummary& summary() { return summary_[mode_ == Mode::download ? 0 : 1]; }
  void handshake_byte(uint8_t byte, uint16_t divisor, Nanoseconds now);
  void acknowledge();
  void probe_listened(Nanoseconds now);
  void send_probe_reply();
  void check_silence();
  void send_identity();
  void transfer_byte(uint8_t byte, Nanoseconds now);
  void end_of_record(Nanoseconds now);
  void timer_fired(Nanoseconds at);
  void stop_transfer(uint8_t report);
  void config_byte(uint8_t byte);
  void erase_flash();

  Timings timings_;
  Faults faults_;
  Trace trace_ = nullptr;
  void* trace_context_ = nullptr;

  Mode mode_ = Mode::download;
  State state_ = State::wait_wakeup;
  bool woken_ = false;
  bool over_ = false;
  bool dead_ = false;          // a silence fault has struck: nothing goes out any more
  size_t next_pause_ = 0;      // into the stage's pauses
  uint16_t pc_divisor_ = 0;    // 0: not known yet
  uint16_t user_divisor_ = 0;  // learned from the wake-up
  uint8_t wakeup_matched_ = 0;
  uint8_t confirmation_matched_ = 0;
  uint32_t protocol_errors_ = 0;
  uint32_t refusals_ = 0;
  uint32_t bytes_after_over_ = 0;

  // Timers: the state's own (erase, verdict, restart, reset) and the XON of a flow-control fault.
  Nanoseconds due_ = NEVER;
  Nanoseconds xon_due_ = NEVER;
  bool xoff_in_force_ = false;
  Nanoseconds held_since_ = NEVER;  // the line is held by an XOFF of the transfer's since then
  uint32_t past_xoff_ = 0;
  uint32_t most_past_xoff_ = 0;

  // The record being received.
  enum class Field : uint8_t { length, address_high, address_low, type, data, checksum };
  Field field_ = Field::length;
  uint8_t record_length_ = 0;
  uint16_t record_address_ = 0;
  uint8_t record_type_ = 0;
  uint8_t record_sum_ = 0;
  uint16_t record_filled_ = 0;
  uint8_t record_data_[256] = {};
  uint16_t segment_ = 0;
  TransferSummary summary_[2];  // the loader's transfer, then the code's

  uint8_t line_[CONFIG_LINE_MAX] = {};
  size_t line_length_ = 0;
  uint32_t config_lines_ = 0;

  Sent outbox_[OUTBOX] = {};
  size_t out_first_ = 0;
  size_t out_count_ = 0;

  std::unique_ptr<FlashMemory> own_flash_;
  FlashMemory* flash_;
};

const char* state_name(State state);

}  // namespace modem
