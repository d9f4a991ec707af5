// The transmit and receive rings between the main line and serial_handler, with XON/XOFF recognition.
// Shared indices and flags are atomics: each has one writer (the TxQueue read index two, kept apart
// by tx_busy), a byte is stored before the index that publishes it and taken before the index that
// frees its slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/uart_regs.h"

constexpr uint16_t TX_QUEUE_SIZE = 8192;
constexpr uint16_t RX_QUEUE_SIZE = 2048;
// tx_put reports backed up once this many bytes wait.
constexpr uint16_t TX_BACKED_UP_WAITING = 11;

extern uint8_t TxQueue[TX_QUEUE_SIZE];
extern uint8_t RxQueue[RX_QUEUE_SIZE];
extern std::atomic<uint16_t> tx_read_index;
extern std::atomic<uint16_t> tx_write_index;
extern std::atomic<uint16_t> rx_read_index;
extern std::atomic<uint16_t> rx_write_index;
extern std::atomic<uint8_t> tx_busy;
extern std::atomic<uint8_t> tx_held;
extern std::atomic<uint8_t> xon_xoff_enabled;

constexpr int16_t RX_NONE = -1;

// Main line only, unless said otherwise.
bool tx_put(uint8_t byte);  // true: backed up (the byte is queued unless the ring is full); never sends
// Writes the next queued byte to THR when the transmitter is idle and not held; otherwise nothing.
void tx_kick();
// Drops a hold left by an XOFF whose XON never came under recognition; xon_xoff_enabled must be off.
void tx_release();
uint16_t tx_gap();  // read index - write index, modulo TX_QUEUE_SIZE: 0 when empty
// tx_put, then tx_kick unless backed up. True: not backed up (the byte is queued either way).
bool serial_send(uint16_t byte);
int16_t rx_get();                 // the oldest received byte, taken; or RX_NONE, nothing changed
bool serial_read(uint8_t* byte);  // true with the byte stored; false leaves *byte as it was
// The IRQ's handler, interrupts off: received bytes into RxQueue (XON/XOFF taken as flow control
// while enabled), THR fed from TxQueue, one end of interrupt.
void serial_handler();

void queues_reset();  // both rings empty, flags and switch off (tests)
