/*
 * Runs one whole scenario and derives the expected data tests compare against. run resets the
 * program, writes orv.cfg into a temporary folder only when the scene gives one, and builds a
 * SimMachine over that folder. It picks a plain or rewriting SimModem, routes the modem's trace
 * into the Outcome stamped with virtual time and tick, and runs mfw_main. It then copies every
 * result out and detaches the trace before the folder, machine and modem are destroyed. The
 * remaining helpers turn virtual time into ticks, rebuild the firmware streams and handshake
 * bytes, and locate the first mismatch.
 */
#include "scenario.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "control/main_sequence.h"
#include "image/firmware_image.h"
#include "modem/sim_modem.h"
#include "platform/pc_ports.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wire_bytes.h"

namespace scenario {
namespace {

// The modem on the line as SimModem drives it, with each byte it sends passed through a rewrite.
class RewritingModem final : public modem::SimModem {
 public:
  RewritingModem(sim::SimMachine& machine, const Scene& scene)
      : SimModem(machine, scene.timings, scene.faults), rewrite_(scene.rewrite) {}

 private:
  // The rewrite also receives the modem's current state, so it can choose which bytes to alter.
  uint8_t outgoing(uint8_t byte) override { return rewrite_(byte, modem()); }

  std::function<uint8_t(uint8_t, const modem::DownloadModem&)> rewrite_;
};

// Points at run's own locals; this is safe only because run clears the trace before returning.
struct TraceContext {
  sim::SimMachine* machine;
  std::vector<ModemEvent>* events;
};

void record_event(void* context, const char* event, uint32_t value) {
  auto* c = static_cast<TraceContext*>(context);
  c->events->push_back({event, value, c->machine->now(), c->machine->ticks()});
}

}  // namespace

modem::Timings short_timings() {
  modem::Timings t;
  t.erase = 2500 * modem::MILLISECOND;
  t.calculate_crc = 300 * modem::MILLISECOND;
  t.restart = 200 * modem::MILLISECOND;
  t.reset = 1000 * modem::MILLISECOND;
  return t;
}

Outcome run(const Scene& scene) {
  // Reset on both entry and exit, so no program state crosses from one run into the next.
  program_reset();
  test_support::TempFolder folder("mfw-scenario");
  if (scene.config) {
    std::ofstream file(folder.path() / "orv.cfg", std::ios::binary);
    file << *scene.config;
  }
  sim::SimMachine::Options options;
  options.folder = folder.path().string();
  sim::SimMachine machine(options);

  std::unique_ptr<modem::SimModem> sim_modem =
      scene.rewrite ? std::make_unique<RewritingModem>(machine, scene)
                    : std::make_unique<modem::SimModem>(machine, scene.timings, scene.faults);
  modem::DownloadModem* modem = &sim_modem->modem();
  Outcome outcome;
  TraceContext context{&machine, &outcome.events};
  // Every event the modem notes is stamped with the machine's time and tick at that moment.
  modem->set_trace(record_event, &context);
  if (!scene.keys.empty()) machine.type_keys(scene.keys);
  if (scene.hang_up_at != 0) machine.hang_up_line_at(scene.hang_up_at);

  std::vector<const char*> argv = {"mfw"};
  argv.insert(argv.end(), scene.arguments.begin(), scene.arguments.end());
  // argv[0] is "mfw", followed by the scene's arguments; argv holds the scene's pointers, so they
  // must stay valid for the whole run.
  outcome.exit_code = machine.run([&] { return mfw_main(static_cast<int>(argv.size()), argv.data()); });

  outcome.out = machine.out();
  outcome.ticks = machine.ticks();
  outcome.sent = machine.sent();
  outcome.identities = machine.identities();
  outcome.flash.assign(modem->flash(), modem->flash() + modem::FLASH_SIZE);
  outcome.loader = modem->loader_transfer();
  outcome.code = modem->code_transfer();
  outcome.config_lines = modem->config_lines();
  outcome.cursor_shape = machine.screen().cursor_shape;
  // A set bit for the UART's IRQ in the PIC's mask register means the program left that interrupt
  // masked.
  outcome.uart_irq_masked = (machine.pc().pic.imr & (1u << options.uart_irq)) != 0;
  modem->set_trace(nullptr, nullptr);
  program_reset();
  return outcome;
}

// Searches from the end, so the latest match wins; an event shorter than the prefix never matches.
// When nothing matches, the failure is non-fatal and an all-zero event is returned.
ModemEvent Outcome::last_event(const std::string& prefix) const {
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    if (e->event.compare(0, prefix.size(), prefix) == 0) return *e;
  }
  ADD_FAILURE() << "the modem never noted \"" << prefix << "\"";
  return {};
}

std::vector<uint8_t> Outcome::sent_bytes() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(sent.size());
  for (const sim::SimMachine::SentByte& s : sent) bytes.push_back(s.byte);
  return bytes;
}

// The floating-point estimate can be off by rounding, so the two loops step k until tick_time(k)
// <= at < tick_time(k+1), stopping at 0.
uint64_t tick_at(sim::Nanoseconds at) {
  uint64_t k = static_cast<uint64_t>(static_cast<long double>(at) * PIT_CLOCK_HZ / PIT_TICK_DIVISOR /
                                     sim::NS_PER_SECOND);
  while (sim::tick_time(k + 1) <= at) ++k;
  while (k > 0 && sim::tick_time(k) > at) --k;
  return k;
}

std::vector<uint8_t> loader_stream() {
  const LoaderBlock& loader = firmware_image->loader;
  return std::vector<uint8_t>(loader.location, loader.location + loader.length);
}

std::vector<uint8_t> code_stream() {
  std::vector<uint8_t> stream;
  // Blocks are joined in index order, and each contributes its own length.
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) {
    const uint8_t* block = firmware_image->code.location[b];
    stream.insert(stream.end(), block, block + firmware_image->code.length[b]);
  }
  return stream;
}

std::vector<uint8_t> handshake_bytes(uint8_t stage) {
  std::vector<uint8_t> bytes(std::begin(wire::WAKEUP), std::end(wire::WAKEUP));
  // Any stage other than LOADER_STAGE gets the code confirmation.
  const uint8_t* confirmation =
      stage == wire::LOADER_STAGE ? wire::LOADER_CONFIRMATION : wire::CODE_CONFIRMATION;
  for (const uint8_t byte : {wire::PROBE, stage, confirmation[0], confirmation[1]}) bytes.push_back(byte);
  return bytes;
}

long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  // For example, {1,2} against {1,2,3} gives 2, the length of the shorter vector.
  return a.size() == b.size() ? -1 : static_cast<long>(common);
}

}  // namespace scenario
