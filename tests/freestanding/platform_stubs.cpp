// Empty versions of every platform.h operation that the freestanding link cannot take from
// platform/format.cpp or platform/text.cpp. They only have to link: the check proves that the
// program needs nothing beyond platform.h, not that it runs.
#include "platform/platform.h"

void print_line(const char*) {}
void write_text(const char*) {}
void write_character(uint8_t) {}
void write_character_direct(uint8_t) {}
void write_received_byte(uint8_t) {}

bool key_available() { return false; }
uint8_t read_key() { return 'N'; }
void echo_character(uint8_t) {}

void set_background_colour(uint8_t) {}
void set_text_attribute(uint8_t) {}
void clear_screen() {}
void position_cursor(uint8_t, uint8_t) {}
void write_text_at_cursor(const char*) {}
void restore_text_mode() {}
void set_cursor_shape(uint8_t) {}

void set_break_checking(uint8_t) {}
void install_break_callback(BreakCallback) {}
void write_error_line(const char*) {}
bool port_may_be_used(uint16_t, uint8_t) { return true; }
void mark_phase(const char*) {}
void tell_modem_identity(const ModemIdentity&) {}
void exit_with_code(uint8_t) {
  for (;;) {
  }
}

FileHandle open_text_file(const char*) { return NO_FILE; }
bool read_line(FileHandle, char*, uint16_t) { return false; }
void close_file(FileHandle) {}

uint8_t port_in(uint16_t) { return 0; }
void port_out(uint16_t, uint8_t) {}

void interrupts_off() {}
void interrupts_on() {}
CpuFlags save_flags_interrupts_off() { return 0; }
void restore_flags(CpuFlags) {}

InterruptVector read_vector(uint8_t) { return nullptr; }
void write_vector(uint8_t, InterruptVector) {}
void call_previous_handler(InterruptVector) {}

void wait_for_interrupt() {}

// Formatted print belongs to platform/format.cpp when that file carries it; weak, so this one
// only stands in when it does not.
__attribute__((weak)) void formatted_print_values(const char*, const int32_t*, size_t) {}
