// Tick countdowns, the keyboard lock and break handling.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

extern std::atomic<uint16_t> timeout_ticks;
extern std::atomic<uint16_t> delay_ticks;
extern std::atomic<uint16_t> pace_ticks;

// The interrupt 0x1C handler found by serial_open; tick_handler chains to it, serial_close puts it back.
extern InterruptVector previous_tick_vector;

// Waits until tick_handler has run the countdown down to 0.
void wait_for_countdown(const std::atomic<uint16_t>& countdown);
// Waits for a received byte while timeout_ticks runs. False once it has run out.
bool read_before_timeout(uint8_t* byte);
// Once the serial device has gone, the countdown is cut to at most GONE_DEVICE_TICKS: a wait for a
// byte from it ends as a backed-up transfer does. A device that is merely silent keeps every limit.
constexpr uint16_t GONE_DEVICE_TICKS = 180;
void shorten_if_device_gone(std::atomic<uint16_t>& countdown);

// Vector 0x1C: each non-zero countdown one less, then the previous 0x1C handler.
void tick_handler();
// Vector 9 to keyboard_lock (keeping the previous one), and back; keystrokes meanwhile are lost.
void keyboard_lock_install();
void keyboard_lock_restore();
void keyboard_lock();     // takes the keystroke from the controller and drops it; ends the interrupt
int16_t break_handler();  // empties pending console input; nonzero: the program goes on

void ticks_reset();  // countdowns 0, saved vectors none (tests)
