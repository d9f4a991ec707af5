// The one header the program includes: the console, DOS, file, text and PC hardware services it
// uses, as a DOS PC offers them. Beneath it stands either the simulated machine (virtual time, for
// tests) or the host machine (real time on Linux); the program cannot tell which.
//
// Freestanding: only fixed-width integers here, so the program builds for a 16-bit target too.
// Each operation says what it leaves untouched when it cannot do its work.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Console -------------------------------------------------------------------------------------
// Characters are code page 437 bytes. Standard output is unbuffered while it is a terminal.

void print_line(const char* text);       // text, then a line feed, on standard output
void write_text(const char* text);       // text, no line end
void write_character(uint8_t c);         // one byte of our own text
void write_character_direct(uint8_t c);  // one byte straight to the console, ahead of any buffering
void write_received_byte(uint8_t c);     // a byte the modem sent, shown exactly as received

// Formatted print: "%1d" "%2d" (right-aligned decimal), "%02d" (zero-filled), "%3X" (upper-case hex,
// blank-filled), "%ld" (32-bit signed decimal) and "%%". Values are passed as 32-bit integers.
void formatted_print_values(const char* format, const int32_t* values, size_t count);
inline void formatted_print(const char* format) { formatted_print_values(format, nullptr, 0); }
template <class... Values>
void formatted_print(const char* format, Values... values) {
  const int32_t list[] = {static_cast<int32_t>(values)...};
  formatted_print_values(format, list, sizeof...(Values));
}

bool key_available();            // true while a keystroke waits; never blocks
uint8_t read_key();              // waits for a keystroke, no echo; end of input reads as 'N'
void echo_character(uint8_t c);  // on the screen at the cursor, cursor one place on

// Direct screen operations: 80 x 25 text screen, columns and rows from 1, PC attribute bytes.
void set_background_colour(uint8_t colour);  // bits 4-6 of the current attribute
void set_text_attribute(uint8_t attribute);
void clear_screen();                                // blanks in the current attribute, cursor to 1,1
void position_cursor(uint8_t column, uint8_t row);  // off-screen positions are ignored
void write_text_at_cursor(const char* text);
void restore_text_mode();  // mode and colours found at program start
constexpr uint8_t CURSOR_HIDDEN = 0;
constexpr uint8_t CURSOR_NORMAL = 2;
void set_cursor_shape(uint8_t shape);

// ---- DOS: process and files ----------------------------------------------------------------------

void set_break_checking(uint8_t on);
using BreakCallback = int16_t (*)();  // nonzero: resume the program
void install_break_callback(BreakCallback callback);
[[noreturn]] void exit_with_code(uint8_t code);

// A line for the user on standard error, apart from the run's own output: text, then a line end.
void write_error_line(const char* text);

// Called once the options have chosen the port and before any question is asked: names the device that stands
// for that port and says whether the run may use it. False: the reason was told on standard error, and the
// run ends without touching the port.
bool port_may_be_used(uint16_t base_address, uint8_t irq);

// The run enters a phase of its exchange with the modem ("handshake", "erase", "loader", "verdict",
// ...): a marker for a support trace where the platform keeps one; it changes nothing else.
void mark_phase(const char* name);

// What the modem said of itself in one handshake: its acknowledgement (0: none came), then as many
// of its four identity bytes (country, platform, a byte that must be 0, a fourth) as came in time,
// and the handshake's outcome (a StatusCode). Handed to the platform for the support trace, the
// run's record and a line on a refusal, where it keeps them; it changes nothing else.
struct ModemIdentity {
  uint8_t stage;            // the stage code the handshake was for
  uint8_t acknowledgement;  // 0: none
  uint8_t identity_count;   // how many of `identity` came, 0 to 4
  uint8_t identity[4];
  int16_t outcome;
};
void tell_modem_identity(const ModemIdentity& identity);

using FileHandle = int16_t;
constexpr FileHandle NO_FILE = -1;
FileHandle open_text_file(const char* name);  // NO_FILE when it can't be opened
// Text mode: carriage returns dropped, 0x1A ends the file. Reads up to and including a line feed,
// at most size - 1 characters, then a zero byte. False (buffer untouched) at end of file.
bool read_line(FileHandle file, char* buffer, uint16_t size);
void close_file(FileHandle file);  // NO_FILE is accepted and does nothing

// ---- Text routines -------------------------------------------------------------------------------

uint16_t text_length(const char* text);
uint8_t upper_case(uint8_t c);  // a-z to A-Z, all else unchanged
bool is_hex_digit(uint8_t c);
void scan_hex(const char* text, uint16_t* target);    // target unchanged when no digit leads
int16_t compare_texts(const char* a, const char* b);  // 0 when equal byte for byte

// ---- PC hardware ---------------------------------------------------------------------------------

uint8_t port_in(uint16_t port);  // with the device's read side effects
void port_out(uint16_t port, uint8_t value);

void interrupts_off();
void interrupts_on();  // unconditionally
using CpuFlags = uint16_t;
CpuFlags save_flags_interrupts_off();
void restore_flags(CpuFlags flags);  // brings back the interrupt state of the save

// A vector is opaque to the program: it saves one, writes it back, or calls it.
using InterruptVector = void (*)();
InterruptVector read_vector(uint8_t number);
void write_vector(uint8_t number, InterruptVector handler);
void call_previous_handler(InterruptVector handler);  // as the interrupt would, then back here

// The HLT of the PC: returns once an interrupt has been served since the previous return (at once
// if one already was). Every polling loop calls it between two polls.
void wait_for_interrupt();
