// A DownloadModem at the far end of the simulated machine's serial line, in virtual time.
//
// Bytes from the PC and changes of its divisor go straight into the modem at the machine's now();
// the modem's bytes go onto the line at once with send_to_pc, each at its own divisor (so one sent
// at another rate than the PC's UART arrives garbled, as on a wire); its timers become events of the
// machine. Attaches itself to the machine and must outlive the machine's run.
#pragma once

#include "modem/download_modem.h"
#include "platform/sim/sim_machine.h"

namespace modem {

class SimModem : public sim::LinePeer {
 public:
  explicit SimModem(sim::SimMachine& machine, Timings timings = {}, Faults faults = {},
                    FlashMemory* flash = nullptr);
  SimModem(const SimModem&) = delete;
  SimModem& operator=(const SimModem&) = delete;

  DownloadModem& modem() { return modem_; }
  const DownloadModem& modem() const { return modem_; }

  void byte_from_pc(uint8_t byte, uint16_t divisor) override;
  void pc_divisor_changed(uint16_t divisor) override;

 protected:
  // Each byte the modem sends, on its way to the line: a test's modem may watch it or put another
  // in its place. (Not called for the bytes of the construction, which has none to send.)
  virtual uint8_t outgoing(uint8_t byte) { return byte; }
  sim::SimMachine& machine() { return machine_; }

 private:
  void wake();
  void flush_and_arm();

  sim::SimMachine& machine_;
  DownloadModem modem_;
  Nanoseconds armed_ = NEVER;  // the earliest wake-up scheduled and not yet come
};

}  // namespace modem
