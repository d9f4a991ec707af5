/*
 * Drives a DownloadModem from the simulated machine's line: each entry point hands it the event at
 * machine_.now(), then flush_and_arm sends its queued bytes at their own divisors and schedules
 * its next wake-up.
 */
#include "modem/sim_modem.h"

namespace modem {

SimModem::SimModem(sim::SimMachine& machine, Timings timings, Faults faults, FlashMemory* flash)
    : machine_(machine), modem_(timings, faults, flash) {
  machine_.attach_peer(this);
  modem_.pc_divisor_changed(machine_.pc_divisor(), machine_.now());
  flush_and_arm();
}

void SimModem::byte_from_pc(uint8_t byte, uint16_t divisor) {
  modem_.byte_from_pc(byte, divisor, machine_.now());
  flush_and_arm();
}

void SimModem::pc_divisor_changed(uint16_t divisor) {
  modem_.pc_divisor_changed(divisor, machine_.now());
  flush_and_arm();
}

void SimModem::wake() {
  Nanoseconds now = machine_.now();
  if (armed_ <= now) armed_ = NEVER;
  modem_.advance(now);
  flush_and_arm();
}

void SimModem::flush_and_arm() {
  while (modem_.has_output()) {
    Sent sent = modem_.take_output();
    machine_.send_to_pc(outgoing(sent.byte), sent.divisor);
  }
  // Events cannot be taken back: a wake-up that is no longer wanted just finds nothing to do.
  Nanoseconds next = modem_.next_wakeup();
  // With a wake already armed at 5 ms, a next of 3 ms adds an event and 7 ms adds none, because
  // the 5 ms wake arms it later.
  if (next != NEVER && next < armed_) {
    armed_ = next;
    machine_.schedule(next, [this] { wake(); });
  }
}

}  // namespace modem
