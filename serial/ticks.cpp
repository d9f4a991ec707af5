// Tick countdowns, the keyboard lock and break handling.
#include "serial/ticks.h"

#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "serial/queues.h"

std::atomic<uint16_t> timeout_ticks{0};
std::atomic<uint16_t> delay_ticks{0};
std::atomic<uint16_t> pace_ticks{0};

// Written only with interrupts off (serial_open, serial_close), read by tick_handler.
InterruptVector previous_tick_vector = nullptr;

namespace {

InterruptVector previous_keyboard_vector = nullptr;

// One step: a value the main line stores between our load and our store must not be overwritten
// by a decrement of the value before it, and 0 never wraps.
void count_down(std::atomic<uint16_t>& countdown) {
  uint16_t value = countdown.load(std::memory_order_acquire);
  while (value != 0 &&
         !countdown.compare_exchange_weak(value, static_cast<uint16_t>(value - 1), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
  }
}

}  // namespace

void wait_for_countdown(const std::atomic<uint16_t>& countdown) {
  while (countdown.load(std::memory_order_acquire) != 0) {
    wait_for_interrupt();
  }
}

void shorten_if_device_gone(std::atomic<uint16_t>& countdown) {
  if (!serial_device_gone()) return;
  uint16_t value = countdown.load(std::memory_order_acquire);
  while (value > GONE_DEVICE_TICKS &&
         !countdown.compare_exchange_weak(value, GONE_DEVICE_TICKS, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
  }
}

bool read_before_timeout(uint8_t* byte) {
  for (;;) {
    if (serial_read(byte)) return true;
    shorten_if_device_gone(timeout_ticks);
    if (timeout_ticks.load(std::memory_order_acquire) == 0) return false;
    wait_for_interrupt();
  }
}

void tick_handler() {
  count_down(timeout_ticks);
  count_down(delay_ticks);
  count_down(pace_ticks);
  call_previous_handler(previous_tick_vector);
}

void keyboard_lock_install() {
  const CpuFlags flags = save_flags_interrupts_off();
  previous_keyboard_vector = read_vector(VECTOR_KEYBOARD);
  write_vector(VECTOR_KEYBOARD, keyboard_lock);
  restore_flags(flags);
}

void keyboard_lock_restore() {
  const CpuFlags flags = save_flags_interrupts_off();
  write_vector(VECTOR_KEYBOARD, previous_keyboard_vector);
  restore_flags(flags);
}

void keyboard_lock() {
  // The keystroke is taken from the controller and dropped; the BIOS handler never sees it, so no
  // key combination it acts on has any effect.
  if (port_in(KBC_STATUS) & KBC_STATUS_OBF) {
    (void)port_in(KBC_DATA);
  }
  port_out(PIC_COMMAND, PIC_EOI);
}

int16_t break_handler() {
  while (key_available()) {
    (void)read_key();
  }
  return 1;  // resume: a break never ends the run
}

void ticks_reset() {
  timeout_ticks = 0;
  delay_ticks = 0;
  pace_ticks = 0;
  previous_tick_vector = nullptr;
  previous_keyboard_vector = nullptr;
}
