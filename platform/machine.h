// The seam beneath platform.h: what a machine (simulated or host) supplies. The operations of
// platform.h that are the same everywhere (text routines, formatted print, text-mode line reads, the
// BIOS key buffer) are written once on top of this; everything that differs is a virtual here.
// One machine is active in a process at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace pc {
struct Pc;
}

namespace platform {

// Where console bytes come from: our own texts are code page 437 and may be shown translated;
// bytes the modem sent are shown exactly as received.
enum class Origin : uint8_t { own_text, received };

// The console: standard output, and the text screen reached directly.
class Console {
 public:
  virtual ~Console() = default;
  virtual void write(const uint8_t* bytes, size_t count, Origin origin) = 0;
  virtual void write_direct(uint8_t byte) = 0;  // flushes standard output first
  // Standard output's buffer written out: a key is about to be awaited, so the question shows.
  virtual void flush() = 0;
  virtual void echo(uint8_t c) = 0;
  virtual void set_background(uint8_t colour) = 0;
  virtual void set_attribute(uint8_t attribute) = 0;
  virtual void clear() = 0;
  virtual void position(uint8_t column, uint8_t row) = 0;
  virtual void write_at_cursor(const char* text) = 0;
  virtual void restore_mode() = 0;
  virtual void cursor_shape(uint8_t shape) = 0;
};

class Machine {
 public:
  virtual ~Machine() = default;

  virtual Console& console() = 0;
  // After each console operation: a machine whose output may back up waits here for its reader.
  virtual void console_written() {}
  // A key is about to be awaited (after the console was flushed for the question).
  virtual void key_awaited() {}
  // True once no keystroke can come any more (stdin closed, key script exhausted).
  virtual bool input_closed() = 0;

  // DOS.
  virtual void set_break_checking(uint8_t on) = 0;
  virtual void install_break_callback(BreakCallback callback) = 0;
  [[noreturn]] virtual void exit_with_code(uint8_t code) = 0;
  virtual bool port_may_be_used(uint16_t base_address, uint8_t irq) = 0;
  virtual void error_line(const char* text) = 0;        // on standard error, with its line end
  virtual void mark_phase(const char*) {}               // a machine that keeps no trace ignores it
  virtual void modem_identity(const ModemIdentity&) {}  // likewise
  // Raw files: bytes as stored; the text-mode rules are applied above this.
  virtual FileHandle file_open(const char* name) = 0;
  virtual int file_read_byte(FileHandle file) = 0;  // -1 at end of file or on error
  virtual void file_close(FileHandle file) = 0;

  // PC hardware.
  virtual uint8_t port_in(uint16_t port) = 0;
  virtual void port_out(uint16_t port, uint8_t value) = 0;
  virtual void interrupts_off() = 0;
  virtual void interrupts_on() = 0;
  virtual CpuFlags save_flags_interrupts_off() = 0;
  virtual void restore_flags(CpuFlags flags) = 0;
  virtual void wait_for_interrupt() = 0;
  virtual pc::Pc& pc() = 0;  // vector table and BIOS key buffer
};

// The machine that platform.h's operations act on. Set by the machine's constructor, cleared by its
// destructor.
void set_active_machine(Machine* machine);
Machine& active_machine();

}  // namespace platform
