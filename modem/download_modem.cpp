/*
 * A simulated modem that plays the far end of the download protocol for a driver that carries
 * bytes between it and the program. The driver hands each PC byte to byte_from_pc with the divisor
 * it was sent at, reports rate changes through pc_divisor_changed, calls advance as time passes
 * and drains replies with take_output, each reply tagged with its own divisor. State moves from
 * wake-up through rate probe, identity, stage code and confirmation to erase, Intel HEX reception
 * into a FlashMemory, and the CRC verdict. It then restarts into the loader for a second handshake
 * or resets into new code that answers configuration lines. Faults chosen per stage add delays,
 * noise, flow-control pauses, silence and early reports.
 */
#include "modem/download_modem.h"

#include <algorithm>
#include <cstring>

#include "image/image_record.h"

namespace modem {
namespace {

constexpr size_t WAKEUP_LENGTH = sizeof WAKEUP_CALL;

// For each prefix of the wake-up sequence, the longest proper prefix that is also its suffix, so that
// noise that happens to begin like the sequence cannot hide the real one behind it (AA 55, then
// AA 55 AA 55 A5 ...).
constexpr auto WAKEUP_FALLBACK = [] {
  // The failure table of a prefix matcher: for a sequence A B A B C it holds 0 0 1 2 0 (at i=4, C
  // misses A at k=2, falls back to length[1]=0, and misses again).
  struct Table {
    // length[0] stays 0, because a single byte has no proper prefix.
    uint8_t length[WAKEUP_LENGTH] = {};
  } table;
  for (size_t i = 1, k = 0; i < WAKEUP_LENGTH; ++i) {
    while (k > 0 && WAKEUP_CALL[i] != WAKEUP_CALL[k]) k = table.length[k - 1];
    if (WAKEUP_CALL[i] == WAKEUP_CALL[k]) ++k;
    table.length[i] = static_cast<uint8_t>(k);
  }
  return table;
}();

// Line noise: none of these is an acknowledgement value.
constexpr uint8_t NOISE[] = {0x00, 0xFF, 0x3F, 0xE0, 0x7E, 0x81, 0x0F, 0xF0};

constexpr uint8_t CONFIG_REPLY[] = {'\r', '\n', 'O', 'K', '\r', '\n'};

}  // namespace

FlashMemory::FlashMemory() : bytes_(new uint8_t[FLASH_SIZE]) { erase(); }

void FlashMemory::erase() {
  // Only the span between the lowest and highest addresses written since the last erase is
  // refilled, so an erase costs what was written, not FLASH_SIZE; dirty_first_ above dirty_end_
  // afterwards means nothing written.
  if (dirty_first_ < dirty_end_) std::memset(bytes_.get() + dirty_first_, ERASED, dirty_end_ - dirty_first_);
  dirty_first_ = FLASH_SIZE;
  dirty_end_ = 0;
}

void FlashMemory::write(uint32_t address, uint8_t byte) {
  // Only the low address bits are kept, so a write past the array lands back inside it whenever
  // FLASH_SIZE is a power of two.
  address &= FLASH_SIZE - 1;
  bytes_[address] = byte;
  dirty_first_ = std::min(dirty_first_, address);
  dirty_end_ = std::max(dirty_end_, address + 1);
}

// Without a flash from the caller the modem owns one; a supplied flash is only borrowed, and it
// too is erased here.
DownloadModem::DownloadModem(Timings timings, Faults faults, FlashMemory* flash)
    : timings_(timings),
      faults_(faults),
      own_flash_(flash == nullptr ? std::make_unique<FlashMemory>() : nullptr),
      flash_(flash == nullptr ? own_flash_.get() : flash) {
  erase_flash();
}

void DownloadModem::set_trace(Trace trace, void* context) {
  trace_ = trace;
  trace_context_ = context;
}

void DownloadModem::note(const char* event, uint32_t value) const {
  if (trace_) trace_(trace_context_, event, value);
}

// Loader-stage faults apply only in download mode; once the loader runs and in the new code, the
// code-stage faults apply.
const StageFaults& DownloadModem::stage_faults() const {
  return mode_ == Mode::download ? faults_.loader : faults_.code;
}

void DownloadModem::erase_flash() { flash_->erase(); }

// ---- output

void DownloadModem::send_at(uint8_t byte, uint16_t divisor) {
  // A silent or dead modem drops every byte, so the driver sees nothing from it.
  if (faults_.silent || dead_) return;
  if (out_count_ == OUTBOX) {  // the driver takes everything after each call; never expected
    note("outbox full, byte dropped", byte);
    return;
  }
  // Each byte keeps the divisor it goes out at, so the probe reply can leave at
  // PROBE_ANSWER_DIVISOR while other replies use the wake-up's divisor.
  outbox_[(out_first_ + out_count_) & (OUTBOX - 1)] = {byte, divisor};
  ++out_count_;
}

void DownloadModem::send(uint8_t byte) { send_at(byte, user_divisor_); }

// The caller takes a byte only while one is waiting; nothing here checks out_count_.
Sent DownloadModem::take_output() {
  Sent sent = outbox_[out_first_];
  out_first_ = (out_first_ + 1) & (OUTBOX - 1);
  --out_count_;
  return sent;
}

// ---- time

Nanoseconds DownloadModem::next_wakeup() const { return std::min(due_, xon_due_); }

// The states whose next step hangs on the rate the PC sends or listens at.
bool DownloadModem::awaiting_divisor() const {
  return state_ == State::wait_probe || state_ == State::wait_listening || state_ == State::wait_user_rate;
}

// In wait_probe, the one divisor at which a byte counts as the probe; 0 in every other state.
uint16_t DownloadModem::divisor_checked() const {
  return state_ == State::wait_probe ? PROBE_HEARD_DIVISOR : 0;
}

void DownloadModem::advance(Nanoseconds now) {
  // Each timer counts from the moment its predecessor was due, not from when the driver came by, so
  // a late driver sees the same exchange, only later.
  check_silence();
  // Events fire in time order, the XON first on a tie; a handler that sets a new timer due by now
  // fires it in this same call.
  while (next_wakeup() <= now) {
    if (xon_due_ <= due_) {
      // Held time is counted up to when the XON was due, not up to now.
      release_line(xon_due_);
      xon_due_ = NEVER;
      send(XON);
      xoff_in_force_ = false;
      note("XON", 0);
    } else {
      // due_ is cleared before the handler runs so the handler can set the next timer.
      Nanoseconds at = due_;
      due_ = NEVER;
      timer_fired(at);
    }
    check_silence();
  }
}

// Silence starts when the stage's silent_from names the current state; dead_ then stays set and
// every later send is dropped.
void DownloadModem::check_silence() {
  const std::optional<State>& from = stage_faults().silent_from;
  if (dead_ || !from || *from != state_) return;
  dead_ = true;
  note("silent from now on", 0);
}

void DownloadModem::timer_fired(Nanoseconds at) {
  const StageFaults& faults = stage_faults();
  switch (state_) {
    case State::wait_probe: acknowledge(); break;
    case State::wait_listening: send_probe_reply(); break;
    case State::erasing:
      erase_flash();
      send(REPORT_ERASED);
      note("erased", 0);
      // The summary restarts when erasure ends, so it counts only the transfer, from the moment
      // the erase was due.
      summary() = {};
      summary().began = at;
      held_since_ = NEVER;
      field_ = Field::length;
      segment_ = 0;
      next_pause_ = 0;
      state_ = State::receiving;
      break;
    case State::calculating_crc:
      if (faults.verdict_missing) {
        note("verdict withheld", 0);
        wait_for_wakeup(true);
        break;
      }
      send(faults.verdict);
      note("verdict", faults.verdict);
      // A bad verdict ends the session; a good one restarts into the loader in download mode,
      // otherwise resets into the new code.
      if (faults.verdict != REPORT_IMAGE_GOOD) {
        wait_for_wakeup(true);
      } else if (mode_ == Mode::download) {
        state_ = State::restarting;
        due_ = at + timings_.restart;
      } else {
        state_ = State::resetting;
        due_ = at + timings_.reset;
      }
      break;
    case State::restarting:
      mode_ = Mode::loader;
      note("loader running", 0);
      // The session stays open, so the program can hand over the code stage in a second handshake.
      wait_for_wakeup(false);
      break;
    case State::resetting:
      mode_ = Mode::code;
      state_ = State::running;
      line_length_ = 0;
      // From here every PC byte is counted in bytes_after_over_.
      over_ = true;
      note("new code running", 0);
      break;
    default: break;
  }
}

// ---- the line

void DownloadModem::byte_from_pc(uint8_t byte, uint16_t divisor, Nanoseconds now) {
  // Timers due before this byte fire before it is handled.
  advance(now);
  // Bytes that arrive while an XOFF is in force are counted, and the largest such run is kept.
  if (xoff_in_force_) most_past_xoff_ = std::max(most_past_xoff_, ++past_xoff_);
  if (over_) ++bytes_after_over_;
  switch (state_) {
    case State::receiving: transfer_byte(byte, now); break;
    case State::running: config_byte(byte); break;
    case State::erasing:
    case State::calculating_crc:
    case State::restarting:
    case State::resetting: note("byte ignored while busy", byte); break;
    default: handshake_byte(byte, divisor, now); break;
  }
  check_silence();
}

void DownloadModem::pc_divisor_changed(uint16_t divisor, Nanoseconds now) {
  advance(now);
  // Only a real change is traced, but the checks below run on every call.
  if (divisor != pc_divisor_) note("PC divisor", divisor);
  pc_divisor_ = divisor;
  if (state_ == State::wait_listening) probe_listened(now);
  if (state_ == State::wait_user_rate && divisor == user_divisor_) send_identity();
  check_silence();
}

// ---- handshake

bool DownloadModem::matches_wakeup(uint8_t byte) {
  // On a miss the match falls back rather than restarting: with A B A B C, four bytes matched and
  // then A, the miss against C falls back to 2, then A matches, so A B A B A B C is still found.
  while (wakeup_matched_ > 0 && byte != WAKEUP_CALL[wakeup_matched_]) {
    wakeup_matched_ = WAKEUP_FALLBACK.length[wakeup_matched_ - 1];
  }
  if (byte == WAKEUP_CALL[wakeup_matched_]) ++wakeup_matched_;
  if (wakeup_matched_ < WAKEUP_LENGTH) return false;
  // After a full match the count restarts at zero; no overlap is carried into the next sequence.
  wakeup_matched_ = 0;
  return true;
}

// Both timers are cancelled, a pending XON included; over marks the session as ended, while false
// keeps it open.
void DownloadModem::wait_for_wakeup(bool over) {
  state_ = State::wait_wakeup;
  due_ = NEVER;
  xon_due_ = NEVER;
  wakeup_matched_ = 0;
  if (over) over_ = true;
}

void DownloadModem::handshake_byte(uint8_t byte, uint16_t divisor, Nanoseconds now) {
  // A wake-up sequence opens a handshake from any point of an earlier one.
  if (matches_wakeup(byte)) {
    const StageFaults& faults = stage_faults();
    woken_ = true;
    over_ = false;
    // The wake-up's divisor becomes the rate every later reply uses and the one send_identity
    // waits for the PC to return to.
    user_divisor_ = divisor;
    note("wake-up, divisor", divisor);
    state_ = State::wait_probe;
    due_ = NEVER;
    // With no acknowledgement delay the modem answers at once; otherwise timer_fired in wait_probe
    // answers later.
    if (faults.ack_delay == 0) {
      acknowledge();
    } else {
      due_ = now + faults.ack_delay;
    }
    return;
  }
  switch (state_) {
    case State::wait_probe:
      // The probe counts only at 19200 bit/s: that is what the rate test is for.
      if (byte != RATE_PROBE || divisor != PROBE_HEARD_DIVISOR) {
        note("not the probe, divisor", divisor);
        break;
      }
      note("probe", divisor);
      // listening waits for the PC to listen at 9600 bit/s; at_once answers at the probe's own
      // divisor; never drops back to waiting for a wake-up with the session still open.
      switch (stage_faults().probe_reply_when) {
        case ProbeReply::listening:
          state_ = State::wait_listening;
          probe_listened(now);
          break;
        case ProbeReply::at_once:
          send_at(stage_faults().probe_reply, divisor);
          state_ = State::wait_user_rate;
          // The identity goes out now only if the PC is already back at its own rate; otherwise
          // pc_divisor_changed sends it.
          if (pc_divisor_ == user_divisor_) send_identity();
          break;
        case ProbeReply::never: wait_for_wakeup(false); break;
      }
      break;
    case State::wait_stage: {
      uint8_t expected = mode_ == Mode::download ? LOADER_STAGE : CODE_STAGE;
      // A refusal ends the session and is counted apart from protocol errors.
      if (byte == REFUSED) {
        ++refusals_;
        note("refused", 0);
        wait_for_wakeup(true);
      } else if (byte == expected) {
        note("stage", byte);
        confirmation_matched_ = 0;
        state_ = State::wait_confirmation;
      } else {
        ++protocol_errors_;
        note("unexpected stage code", byte);
        wait_for_wakeup(false);
      }
      break;
    }
    case State::wait_confirmation: {
      const uint8_t* expected = mode_ == Mode::download ? LOADER_STAGE_CONFIRMATION : CODE_STAGE_CONFIRMATION;
      if (byte != expected[confirmation_matched_]) {
        ++protocol_errors_;
        note("bad confirmation", byte);
        wait_for_wakeup(false);
        break;
      }
      // Both confirmations are matched over the length of LOADER_STAGE_CONFIRMATION.
      if (++confirmation_matched_ < sizeof LOADER_STAGE_CONFIRMATION) break;
      send(REPORT_ERASING);
      note("erasing", 0);
      state_ = State::erasing;
      due_ = now + timings_.erase;
      break;
    }
    default:  // waiting for a wake-up, or for the PC's rate
      break;
  }
}

void DownloadModem::acknowledge() {
  const StageFaults& faults = stage_faults();
  // Noise cycles through the table: ten noise bytes send all eight, then 0x00 and 0xFF.
  for (uint8_t i = 0; i < faults.noise_before_ack; ++i) send(NOISE[i % sizeof NOISE]);
  send(faults.ack);
}

// The reply goes out once the PC listens at 9600 bit/s, after the stage's delay (a late reply may
// find the PC back at its own rate).
void DownloadModem::probe_listened(Nanoseconds now) {
  // A pending timer, such as a delayed acknowledgement, blocks a new one; when it fires in
  // wait_listening it sends the probe reply.
  if (pc_divisor_ != PROBE_ANSWER_DIVISOR || due_ != NEVER) return;
  const Nanoseconds delay = stage_faults().probe_reply_delay;
  if (delay == 0) {
    send_probe_reply();
  } else {
    due_ = now + delay;
  }
}

// The reply always leaves at PROBE_ANSWER_DIVISOR, whatever rate the PC then listens at.
void DownloadModem::send_probe_reply() {
  send_at(stage_faults().probe_reply, PROBE_ANSWER_DIVISOR);
  note("probe answered", 0);
  state_ = State::wait_user_rate;
  if (pc_divisor_ == user_divisor_) send_identity();
}

void DownloadModem::send_identity() {
  const StageFaults& faults = stage_faults();
  send(faults.country);
  send(faults.platform);
  send(faults.third);
  send(faults.fourth);
  note("identity sent", 0);
  state_ = State::wait_stage;
}

// ---- transfer

void DownloadModem::transfer_byte(uint8_t byte, Nanoseconds now) {
  // Every byte is added to the sum, the checksum byte too, so a good record sums to zero mod 256:
  // 00 00 00 01 FF gives 0x100.
  TransferSummary& s = summary();
  ++s.bytes;
  record_sum_ = static_cast<uint8_t>(record_sum_ + byte);
  switch (field_) {
    case Field::length:
      record_length_ = byte;
      // The length byte begins a new record's sum.
      record_sum_ = byte;
      field_ = Field::address_high;
      break;
    case Field::address_high:
      record_address_ = static_cast<uint16_t>(byte << 8);
      field_ = Field::address_low;
      break;
    case Field::address_low:
      record_address_ = static_cast<uint16_t>(record_address_ | byte);
      field_ = Field::type;
      break;
    case Field::type:
      record_type_ = byte;
      record_filled_ = 0;
      // A record without data goes straight to its checksum.
      field_ = record_length_ != 0 ? Field::data : Field::checksum;
      break;
    case Field::data:
      record_data_[record_filled_++] = byte;
      if (record_filled_ == record_length_) field_ = Field::checksum;
      break;
    case Field::checksum:
      field_ = Field::length;
      end_of_record(now);
      break;
  }
  // A record that ended the transfer (end of file or a bad checksum) skips the flow-control
  // faults.
  if (state_ != State::receiving) return;

  const StageFaults& faults = stage_faults();
  if (s.bytes == faults.xoff_after) {
    send(XOFF);
    hold_line(now);
    xoff_in_force_ = true;
    past_xoff_ = 0;
    note("XOFF after byte", s.bytes);
    // With xon_delay NEVER the line stays held until the XON timer is cancelled.
    if (faults.xon_delay != NEVER) xon_due_ = now + faults.xon_delay;
  }
  // Pauses are walked in table order; any whose byte count has already passed is skipped without
  // effect, and two at the same count both act.
  for (; next_pause_ < faults.pauses.size() && faults.pauses[next_pause_].after <= s.bytes; ++next_pause_) {
    const FlowPause& pause = faults.pauses[next_pause_];
    if (pause.after != s.bytes) continue;
    for (uint8_t i = 0; i < pause.xoffs; ++i) send(XOFF);
    hold_line(now);
    note("XOFF after byte", s.bytes);
    // A pause that begins while another waits for its XON lasts until the later of the two.
    if (pause.hold == NEVER) {
      xon_due_ = NEVER;
    } else if (xon_due_ == NEVER || xon_due_ < now + pause.hold) {
      xon_due_ = now + pause.hold;
    }
  }
  // From this byte on the modem sends nothing.
  if (s.bytes == faults.silent_after) {
    dead_ = true;
    note("silent after byte", s.bytes);
  }
  if (s.bytes == faults.report_after) {
    note("report after byte", s.bytes);
    stop_transfer(faults.report);
  }
}

void DownloadModem::end_of_record(Nanoseconds now) {
  TransferSummary& s = summary();
  // A bad record is not counted, so records + 1 is the 1-based number of the bad record.
  if (record_sum_ != 0) {
    note("bad checksum in record", s.records + 1);
    stop_transfer(REPORT_LINE_CHECKSUM);
    return;
  }
  ++s.records;
  switch (record_type_) {
    case ImageRecord::DATA_RECORD: {
      // With segment 0x1000 and address 0xFFFF, the second byte lands at 0x10000, not 0x20000.
      uint32_t base = static_cast<uint32_t>(segment_) << 4;
      for (uint16_t i = 0; i < record_length_; ++i) {
        // The offset wraps within its 64 KiB segment, the address within the 20-bit space.
        uint32_t offset = static_cast<uint16_t>(record_address_ + i);
        flash_->write(base + offset, record_data_[i]);
      }
      s.data_bytes += record_length_;
      break;
    }
    case ImageRecord::EXTENDED_SEGMENT_ADDRESS:
      // Extended segment and start address records take effect only with their exact data lengths;
      // others are counted but ignored.
      if (record_length_ == 2) segment_ = static_cast<uint16_t>(record_data_[0] << 8 | record_data_[1]);
      break;
    case ImageRecord::START_SEGMENT_ADDRESS:
      if (record_length_ == 4) {
        s.start_segment = static_cast<uint16_t>(record_data_[0] << 8 | record_data_[1]);
        s.start_offset = static_cast<uint16_t>(record_data_[2] << 8 | record_data_[3]);
      }
      break;
    case ImageRecord::END_OF_FILE:
      s.end_of_file = true;
      s.ended = now;
      release_line(now);  // the transfer's line time ends here, whenever the XON comes
      note("end of file after byte", s.bytes);
      state_ = State::calculating_crc;
      // The stage's verdict delay comes on top of the CRC time.
      due_ = now + timings_.calculate_crc + stage_faults().verdict_delay;
      break;
    // Unknown record types are counted but change nothing.
    default: note("unknown record type", record_type_); break;
  }
}

void DownloadModem::hold_line(Nanoseconds now) {
  // Only the first hold sets the start, so overlapping pauses count their time once.
  if (held_since_ == NEVER) held_since_ = now;
}

void DownloadModem::release_line(Nanoseconds at) {
  if (held_since_ == NEVER) return;
  summary().held += at - held_since_;
  held_since_ = NEVER;
}

void DownloadModem::stop_transfer(uint8_t report) {
  send(report);
  note("transfer stopped with report", report);
  // A stopped transfer ends the session.
  wait_for_wakeup(true);
}

// ---- the new code

void DownloadModem::config_byte(uint8_t byte) {
  if (byte != '\r') {
    // Bytes past CONFIG_LINE_MAX are dropped, but the carriage return still ends the line and the
    // echo holds only the kept bytes.
    if (line_length_ < CONFIG_LINE_MAX) line_[line_length_++] = byte;
    return;
  }
  // Echo the line with its carriage return, as a modem with echo on does, then the result.
  for (size_t i = 0; i < line_length_; ++i) send(line_[i]);
  send('\r');
  for (uint8_t c : CONFIG_REPLY) send(c);
  ++config_lines_;
  note("configuration line, length", static_cast<uint32_t>(line_length_));
  line_length_ = 0;
}

const char* state_name(State state) {
  switch (state) {
    case State::wait_wakeup: return "waiting for a wake-up";
    case State::wait_probe: return "waiting for the probe";
    case State::wait_listening: return "waiting for the PC to listen at 9600";
    case State::wait_user_rate: return "waiting for the PC's own rate";
    case State::wait_stage: return "waiting for the stage code";
    case State::wait_confirmation: return "waiting for the confirmation";
    case State::erasing: return "erasing";
    case State::receiving: return "receiving";
    case State::calculating_crc: return "calculating CRC";
    case State::restarting: return "restarting into the loader";
    case State::resetting: return "resetting into the new code";
    case State::running: return "running the new code";
  }
  // Reached only for a value outside the named states.
  return "?";
}

}  // namespace modem
