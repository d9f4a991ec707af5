// Whole runs of mfw_main on a fresh simulated PC with the modem's download mode at the far end of
// its serial line, in virtual time: one call sets the scene, runs the program and keeps everything a
// test may look at afterwards (console bytes, every byte the PC put on the line, the modem's flash
// and what the modem saw, each stamped with the timer tick it happened in).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modem/download_modem.h"
#include "platform/sim/sim_machine.h"

namespace scenario {

// Quicker than the modem's defaults so that a whole run stays short, and still inside every limit
// of the PC. An erase of 2.5 s is 45.5 ticks: the dot countdown of 18 ticks runs out twice, far from
// a third time, whatever the phase of the timer.
modem::Timings short_timings();
constexpr int DOTS_PER_ERASE = 2;

struct Scene {
  std::vector<const char*> arguments;  // after the program's name
  std::string keys;                    // typed at the start
  modem::Timings timings = short_timings();
  modem::Faults faults;
  std::optional<std::string> config;  // the contents of orv.cfg; none: no such file
  // When set, every byte the modem sends passes through here first (the modem offers no fault
  // for what it is made to say here, such as its erase reports).
  std::function<uint8_t(uint8_t byte, const modem::DownloadModem& modem)> rewrite;
  sim::Nanoseconds hang_up_at = 0;  // the line hangs up then (0: never)
};

// Something the modem noted (its trace), with the timer tick it happened in.
struct ModemEvent {
  std::string event;
  uint32_t value;
  sim::Nanoseconds at;
  uint64_t tick;
};

struct Outcome {
  int exit_code = -1;
  std::string out;     // console bytes, raw code page 437
  uint64_t ticks = 0;  // timer ticks when the program ended
  // Every byte the PC put on the line, including those its UART still held when the program ended.
  std::vector<sim::SimMachine::SentByte> sent;
  std::vector<uint8_t> flash;             // the modem's whole flash
  std::vector<ModemIdentity> identities;  // as the program told them, one a handshake
  std::vector<ModemEvent> events;
  modem::TransferSummary loader, code;
  uint32_t config_lines = 0;
  uint8_t cursor_shape = 0;
  bool uart_irq_masked = false;

  // The last modem event whose name starts with `prefix`; fails the test when there is none.
  ModemEvent last_event(const std::string& prefix) const;
  uint64_t tick_of(const std::string& prefix) const { return last_event(prefix).tick; }
  std::vector<uint8_t> sent_bytes() const;
};

Outcome run(const Scene& scene);

// The timer tick in which virtual time `at` falls (0 before the first tick).
uint64_t tick_at(sim::Nanoseconds at);

// The streams as the program carries them.
std::vector<uint8_t> loader_stream();
std::vector<uint8_t> code_stream();
// What the PC puts on the line in one accepted handshake, for stage 2 or 4.
std::vector<uint8_t> handshake_bytes(uint8_t stage);

// The index of the first place where `a` and `b` differ, or -1 when they are equal; for reporting
// a mismatch in a large transcript without printing all of it.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace scenario
