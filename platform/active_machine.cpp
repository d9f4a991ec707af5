// platform.h's operations that differ between machines, forwarded to the active machine. The BIOS
// keyboard services are the board's (pc/bios.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_bytes.h"
#include "platform/machine.h"
#include "platform/pc/pc.h"
#include "platform/platform.h"

namespace platform {

namespace {
// Null until set_active_machine is called. Every forwarded operation below reaches it through
// active_machine(), so none of them may run before a machine is set.
Machine* active = nullptr;
}

void set_active_machine(Machine* machine) { active = machine; }

Machine& active_machine() {
  // No machine means the program cannot go on, so it aborts with a message on stderr rather than
  // returning a reference through null.
  if (active == nullptr) {
    std::fputs("mfw: platform operation with no machine active\n", stderr);
    std::abort();
  }
  return *active;
}

FileHandle file_open(const char* name) { return active_machine().file_open(name); }
int file_read_byte(FileHandle file) { return active_machine().file_read_byte(file); }
void file_close(FileHandle file) { active_machine().file_close(file); }

}  // namespace platform

using platform::active_machine;
using platform::Origin;

namespace {

// Every console operation goes to the machine's console, and the machine hears of it after.
template <class Operation>
void on_console(Operation operation) {
  // The machine is fetched once, so the same machine both carries out the operation and is told of
  // it afterwards, even if the operation changes which machine is active.
  platform::Machine& machine = active_machine();
  operation(machine.console());
  machine.console_written();
}

void write_bytes(const uint8_t* bytes, size_t count, Origin origin) {
  // The lambda captures by reference. This is only safe to rely on because on_console calls it
  // before returning.
  on_console([&](platform::Console& c) { c.write(bytes, count, origin); });
}

void write_own(const char* text) {
  // strlen means text must end in a NUL, and the NUL is not written. Origin::own_text marks these
  // as the program's own words, as against Origin::received for bytes from the line.
  write_bytes(reinterpret_cast<const uint8_t*>(text), std::strlen(text), Origin::own_text);
}

}  // namespace

// ---- Console -------------------------------------------------------------------------------------

void print_line(const char* text) {
  // Static, so the one-byte buffer has a fixed address. The line end goes out as a second write
  // with the same origin, so the console sees the text first and then '\n'.
  static const uint8_t line_end = '\n';
  write_own(text);
  write_bytes(&line_end, 1, Origin::own_text);
}

void write_text(const char* text) { write_own(text); }

void write_character(uint8_t c) { write_bytes(&c, 1, Origin::own_text); }

void write_character_direct(uint8_t c) {
  // write_direct takes no Origin, unlike write, so the byte is not tagged as own text or as
  // received.
  on_console([&](platform::Console& console) { console.write_direct(c); });
}

// The same path as write_character but tagged Origin::received, so the console can tell bytes from
// the line apart from the program's own text.
void write_received_byte(uint8_t c) { write_bytes(&c, 1, Origin::received); }

void echo_character(uint8_t c) {
  on_console([&](platform::Console& console) { console.echo(c); });
}
void set_background_colour(uint8_t colour) {
  on_console([&](platform::Console& console) { console.set_background(colour); });
}
void set_text_attribute(uint8_t attribute) {
  on_console([&](platform::Console& console) { console.set_attribute(attribute); });
}
void clear_screen() {
  on_console([](platform::Console& console) { console.clear(); });
}
void position_cursor(uint8_t column, uint8_t row) {
  on_console([&](platform::Console& console) { console.position(column, row); });
}
void write_text_at_cursor(const char* text) {
  on_console([&](platform::Console& console) { console.write_at_cursor(text); });
}
void restore_text_mode() {
  on_console([](platform::Console& console) { console.restore_mode(); });
}
void set_cursor_shape(uint8_t shape) {
  on_console([&](platform::Console& console) { console.cursor_shape(shape); });
}

// ---- DOS -----------------------------------------------------------------------------------------

void set_break_checking(uint8_t on) { active_machine().set_break_checking(on); }
// The callback is stored by the machine; when and whether it runs on break is the machine's
// affair.
void install_break_callback(BreakCallback callback) { active_machine().install_break_callback(callback); }
bool port_may_be_used(uint16_t base_address, uint8_t irq) {
  return active_machine().port_may_be_used(base_address, irq);
}
void write_error_line(const char* text) { active_machine().error_line(text); }
void mark_phase(const char* name) { active_machine().mark_phase(name); }
void tell_modem_identity(const ModemIdentity& identity) { active_machine().modem_identity(identity); }
void exit_with_code(uint8_t code) {
  // The machine ends the run here. If its exit did return, abort still stops the program, so
  // callers never continue past exit_with_code.
  active_machine().exit_with_code(code);
  std::abort();  // a machine's exit never comes back
}

// ---- PC hardware ---------------------------------------------------------------------------------

uint8_t port_in(uint16_t port) { return active_machine().port_in(port); }
void port_out(uint16_t port, uint8_t value) { active_machine().port_out(port, value); }
void interrupts_off() { active_machine().interrupts_off(); }
void interrupts_on() { active_machine().interrupts_on(); }
CpuFlags save_flags_interrupts_off() { return active_machine().save_flags_interrupts_off(); }
void restore_flags(CpuFlags flags) { active_machine().restore_flags(flags); }

// Vectors are read from and written to the board's own table through pc(), not through an
// operation of the machine.
InterruptVector read_vector(uint8_t number) { return active_machine().pc().vectors[number].load(); }

void write_vector(uint8_t number, InterruptVector handler) {
  active_machine().pc().vectors[number].store(handler);
}

// PUSHF and a far call: the handler's IRET pops the flags pushed here, so it comes back with the
// caller's interrupt state. Its callers are handlers themselves, already running with interrupts
// off, so a plain call is the whole of it.
void call_previous_handler(InterruptVector handler) {
  // A null vector means there was nothing installed before, so nothing is called.
  if (handler != nullptr) handler();
}

// Whether this blocks, and until what, is left to the active machine.
void wait_for_interrupt() { active_machine().wait_for_interrupt(); }
