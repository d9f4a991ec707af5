// Tick countdowns, the keyboard lock and break handling.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint16_t> timeout_ticks;
extern std::atomic<uint16_t> delay_ticks;
extern std::atomic<uint16_t> pace_ticks;

void tick_handler();
void keyboard_lock_install();
void keyboard_lock_restore();
void keyboard_lock();
int16_t break_handler();

void ticks_reset();
