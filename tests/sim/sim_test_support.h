// Small helpers shared by the simulated machine's tests: a handler that counts user ticks, a
// recording line peer and a minimal interrupt-driven UART driver.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"
#include "platform/uart_regs.h"

namespace simtest {

constexpr uint16_t COM2 = 0x2F8;
constexpr uint8_t COM2_VECTOR = PIC_VECTOR_BASE + 3;
constexpr uint8_t COM2_MASK = 0x08;

// Counts the BIOS's calls of vector 0x1C.
inline uint64_t user_ticks = 0;
inline void count_user_tick() { ++user_ticks; }
inline void install_tick_counter() {
  user_ticks = 0;
  write_vector(VECTOR_USER_TICK, count_user_tick);
}

struct RecordingPeer : sim::LinePeer {
  struct Received {
    uint8_t byte;
    uint16_t divisor;
    sim::Nanoseconds at;
  };
  explicit RecordingPeer(sim::SimMachine& m) : machine(m) { machine.attach_peer(this); }
  sim::SimMachine& machine;
  std::vector<Received> received;
  std::vector<uint16_t> divisor_changes;
  bool echo = false;
  void byte_from_pc(uint8_t byte, uint16_t divisor) override {
    received.push_back({byte, divisor, machine.now()});
    if (echo) machine.send_to_pc(byte, divisor);
  }
  void pc_divisor_changed(uint16_t divisor) override { divisor_changes.push_back(divisor); }
};

// A bare driver for COM2 on IRQ 3: received bytes into `rx`, bytes of `tx` fed one per THR empty.
struct Driver {
  static inline std::vector<uint8_t> rx;
  static inline std::vector<uint8_t> tx;
  static inline size_t tx_next = 0;
  static inline uint64_t entries = 0;

  static void handler() {
    ++entries;
    for (;;) {
      const uint8_t id = port_in(COM2 + UART_IIR) & (UART_IIR_NO_INT | UART_IIR_ID);
      if (id == UART_IIR_RDI) {
        rx.push_back(port_in(COM2 + UART_RX));
      } else if (id == UART_IIR_THRI) {
        if (tx_next < tx.size()) port_out(COM2 + UART_TX, tx[tx_next++]);
      } else {
        break;
      }
    }
    port_out(PIC_COMMAND, PIC_EOI);
  }

  static void set_divisor(uint16_t divisor) {
    const CpuFlags flags = save_flags_interrupts_off();
    const uint8_t lcr = port_in(COM2 + UART_LCR);
    port_out(COM2 + UART_LCR, lcr | UART_LCR_DLAB);
    port_out(COM2 + UART_DLL, static_cast<uint8_t>(divisor));
    port_out(COM2 + UART_DLM, static_cast<uint8_t>(divisor >> 8));
    port_out(COM2 + UART_LCR, lcr);
    restore_flags(flags);
  }

  // Opens the port as the program does, then sends `bytes` under interrupt control.
  static void open(uint16_t divisor) {
    rx.clear();
    tx.clear();
    tx_next = 0;
    entries = 0;
    interrupts_off();
    write_vector(COM2_VECTOR, handler);
    port_in(COM2 + UART_RX);
    port_out(COM2 + UART_IER, UART_IER_RDI | UART_IER_THRI);
    port_in(COM2 + UART_IIR);
    port_out(COM2 + UART_FCR, 0);
    set_divisor(divisor);
    port_out(COM2 + UART_LCR, UART_LCR_WLEN8);
    port_out(COM2 + UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    port_in(COM2 + UART_LSR);
    port_in(COM2 + UART_MSR);
    port_out(PIC_MASK, port_in(PIC_MASK) & ~COM2_MASK);
    port_out(PIC_COMMAND, PIC_EOI);
    interrupts_on();
  }

  static void send(const std::vector<uint8_t>& bytes) {
    const CpuFlags flags = save_flags_interrupts_off();
    const bool idle = tx_next == tx.size();
    tx.insert(tx.end(), bytes.begin(), bytes.end());
    if (idle && tx_next < tx.size()) port_out(COM2 + UART_TX, tx[tx_next++]);
    restore_flags(flags);
  }
};

}  // namespace simtest
