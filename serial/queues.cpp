// The transmit and receive rings and the serial interrupt handler.
#include "serial/queues.h"

#include "control/options.h"
#include "serial/port.h"
#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "platform/uart_regs.h"

uint8_t TxQueue[TX_QUEUE_SIZE] = {};
uint8_t RxQueue[RX_QUEUE_SIZE] = {};
std::atomic<uint16_t> tx_read_index{0};
std::atomic<uint16_t> tx_write_index{0};
std::atomic<uint16_t> rx_read_index{0};
std::atomic<uint16_t> rx_write_index{0};
std::atomic<uint8_t> tx_busy{0};
std::atomic<uint8_t> tx_held{0};
std::atomic<uint8_t> xon_xoff_enabled{0};

namespace {

constexpr uint8_t XON_XOFF_ON = 0x01;  // the bit of xon_xoff_enabled that counts
// tx_gap below this means TX_BACKED_UP_WAITING or more bytes wait (or the queue has just emptied).
constexpr uint16_t TX_GAP_NOT_BACKED_UP = TX_QUEUE_SIZE - (TX_BACKED_UP_WAITING - 1);

uint16_t tx_next(uint16_t index) { return static_cast<uint16_t>((index + 1) % TX_QUEUE_SIZE); }
uint16_t rx_next(uint16_t index) { return static_cast<uint16_t>((index + 1) % RX_QUEUE_SIZE); }

// The byte at the read index goes to the UART. Only with tx_busy set by the caller, so the two
// writers of the read index never overlap.
void tx_send_next() {
  const uint16_t read = tx_read_index.load(std::memory_order_relaxed);
  const uint8_t byte = TxQueue[read];
  tx_read_index.store(tx_next(read), std::memory_order_release);
  port_out(uart_port(UART_TX), byte);
}

bool tx_empty() {
  return tx_read_index.load(std::memory_order_acquire) == tx_write_index.load(std::memory_order_acquire);
}

void transmit_step() {
  if (tx_held.load(std::memory_order_acquire) || tx_empty()) {
    tx_busy.store(0, std::memory_order_release);
    return;
  }
  tx_busy.store(1, std::memory_order_release);
  tx_send_next();
}

void receive_step() {
  const uint8_t byte = port_in(uart_port(UART_RX));
  if (xon_xoff_enabled.load(std::memory_order_acquire) & XON_XOFF_ON) {
    if (byte == XOFF) {
      tx_held.store(1, std::memory_order_release);
      return;
    }
    if (byte == XON) {
      tx_held.store(0, std::memory_order_release);
      return;
    }
  }
  const uint16_t write = rx_write_index.load(std::memory_order_relaxed);
  const uint16_t next = rx_next(write);
  // With 2047 unread bytes the ring is full: the newest byte is dropped rather than let the write
  // index catch up with the read index, which would make the ring read as empty.
  if (next == rx_read_index.load(std::memory_order_acquire)) {
    return;
  }
  RxQueue[write] = byte;
  rx_write_index.store(next, std::memory_order_release);
}

}  // namespace

uint16_t tx_gap() {
  const int32_t r = static_cast<int32_t>(tx_read_index.load(std::memory_order_acquire)) -
                    static_cast<int32_t>(tx_write_index.load(std::memory_order_relaxed));
  return static_cast<uint16_t>(r < 0 ? r + TX_QUEUE_SIZE : r);
}

bool tx_put(uint8_t byte) {
  const uint16_t write = tx_write_index.load(std::memory_order_relaxed);
  const uint16_t next = tx_next(write);
  // With 8191 bytes waiting the ring is full: the newest byte is dropped (and backed up reported)
  // rather than let the ring read as empty.
  if (next == tx_read_index.load(std::memory_order_acquire)) {
    return true;
  }
  TxQueue[write] = byte;
  tx_write_index.store(next, std::memory_order_release);
  return tx_gap() < TX_GAP_NOT_BACKED_UP;
}

void tx_kick() {
  if (tx_busy.load(std::memory_order_acquire)) return;
  if (tx_held.load(std::memory_order_acquire)) return;
  if (tx_empty()) return;
  tx_busy.store(1, std::memory_order_release);
  tx_send_next();
}

// Only while recognition is off: then the handler never writes tx_held, and the main line is its
// one writer.
void tx_release() { tx_held.store(0, std::memory_order_release); }

bool serial_send(uint16_t byte) {
  if (tx_put(static_cast<uint8_t>(byte))) {
    return false;
  }
  tx_kick();
  return true;
}

int16_t rx_get() {
  const uint16_t read = rx_read_index.load(std::memory_order_relaxed);
  if (read == rx_write_index.load(std::memory_order_acquire)) {
    return RX_NONE;
  }
  const uint8_t byte = RxQueue[read];
  rx_read_index.store(rx_next(read), std::memory_order_release);
  return byte;
}

bool serial_read(uint8_t* byte) {
  const int16_t got = rx_get();
  if (got == RX_NONE) {
    return false;
  }
  *byte = static_cast<uint8_t>(got);
  return true;
}

void serial_handler() {
  // Every pending cause is served before the one end of interrupt: the controller's input is
  // edge-triggered, so a cause left pending would never interrupt again. The loop ends because the
  // UART presents a new received byte only after the last one was read, one character time apart.
  for (;;) {
    const uint8_t iir = static_cast<uint8_t>(port_in(uart_port(UART_IIR)) & (UART_IIR_NO_INT | UART_IIR_ID));
    if (iir & UART_IIR_NO_INT) {
      break;
    }
    if (iir & UART_IIR_THRI) {
      transmit_step();
    } else if (iir & UART_IIR_RDI) {
      receive_step();
    } else {
      break;
    }
  }
  port_out(PIC_COMMAND, PIC_EOI);
}

void queues_reset() {
  for (uint8_t& b : TxQueue) b = 0;
  for (uint8_t& b : RxQueue) b = 0;
  tx_read_index = 0;
  tx_write_index = 0;
  rx_read_index = 0;
  rx_write_index = 0;
  tx_busy = 0;
  tx_held = 0;
  xon_xoff_enabled = 0;
}
