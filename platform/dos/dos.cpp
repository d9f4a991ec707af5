// platform.h on a real PC under DOS: ports as IN and OUT, vectors through DOS, the console through
// DOS and the video BIOS, keys through the keyboard BIOS. Compiled as 386 code for real mode (g++
// -m16) in the tiny model of start.S: CS = DS = ES = SS, and every near pointer is an offset in it.
#include "platform/dos/dos.h"
#include "platform/dos/dos_functions.h"
#include "platform/demo_image_text.h"
#include "platform/dos/dos_messages.h"
#include "platform/dos/dos_text.h"
#include "image/firmware_image.h"
#include "platform/file_bytes.h"
#include "platform/platform.h"
#include "platform/text_screen.h"

namespace {

// ---- BIOS and DOS calls --------------------------------------------------------------------------

struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
};

struct Result {
  Registers registers;
  bool carry;  // DOS: the call failed
  bool zero;   // INT 16h AH=01h: no key waits
};

// INT VECTOR with AX to DX given; pointers in DX are offsets in DS, our segment. BP is saved by
// hand: some video BIOSes lose it in their scroll functions.
template <uint8_t VECTOR>
Result call_interrupt(Registers in) {
  Result out{in, false, false};
  __asm__ volatile("pushl %%ebp\n\tint %[vector]\n\tpopl %%ebp"
                   : "+a"(out.registers.ax), "+b"(out.registers.bx), "+c"(out.registers.cx),
                     "+d"(out.registers.dx), "=@ccc"(out.carry), "=@ccz"(out.zero)
                   : [vector] "i"(VECTOR)
                   : "esi", "edi", "memory");
  return out;
}

uint16_t near_offset(const void* pointer) {
  return static_cast<uint16_t>(reinterpret_cast<uint32_t>(pointer));
}

Result dos_call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
  return call_interrupt<INT_DOS>({ax, bx, cx, dx});
}

Result video_call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
  return call_interrupt<INT_VIDEO>({ax, bx, cx, dx});
}

uint16_t code_segment() {
  uint16_t segment;
  __asm__("movw %%cs, %0" : "=r"(segment));
  return segment;
}

uint8_t far_byte(uint16_t segment, uint16_t offset) {
  uint8_t value;
  __asm__ volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                   : "=q"(value)
                   : "r"(segment), "r"(static_cast<uint32_t>(offset))
                   : "memory");
  return value;
}

// ---- Standard output ------------------------------------------------------------------------------

constexpr uint16_t STDOUT = 1, STDERR = 2;

void write_handle(uint16_t handle, const uint8_t* bytes, uint16_t count) {
  if (count != 0) (void)dos_call(DOS_WRITE, handle, count, near_offset(bytes));
}

// Our own text as a DOS program writes it in text mode: each line feed goes out as CR LF.
void write_own_text(uint16_t handle, const char* text) {
  static const uint8_t LINE_END[] = {'\r', '\n'};
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  uint16_t start = 0, at = 0;
  for (; bytes[at] != '\0'; ++at) {
    if (bytes[at] != '\n') continue;
    write_handle(handle, bytes + start, static_cast<uint16_t>(at - start));
    write_handle(handle, LINE_END, sizeof LINE_END);
    start = static_cast<uint16_t>(at + 1);
  }
  write_handle(handle, bytes + start, static_cast<uint16_t>(at - start));
}

// ---- Screen ---------------------------------------------------------------------------------------

struct Screen {
  uint8_t mode_found = VIDEO_MODE_COLOUR;
  uint8_t attribute_found = START_ATTRIBUTE;
  uint8_t attribute = START_ATTRIBUTE;
};
Screen screen;

void note_screen_at_start() {
  screen.mode_found = static_cast<uint8_t>(video_call(VIDEO_GET_MODE).registers.ax);
  screen.attribute_found = static_cast<uint8_t>(video_call(VIDEO_READ_CELL).registers.ax >> 8);
  screen.attribute = screen.attribute_found;
}

// The cursor as (row << 8) | column, counted from 0, on page 0.
uint16_t cursor() { return video_call(VIDEO_GET_CURSOR).registers.dx; }
void move_cursor(uint16_t row_column) { (void)video_call(VIDEO_SET_CURSOR, 0, 0, row_column); }

void put_at_cursor(uint8_t c) {
  (void)video_call(static_cast<uint16_t>(VIDEO_WRITE_CELL | c), screen.attribute, 1);
  const uint16_t at = cursor();
  uint8_t column = static_cast<uint8_t>((at & 0xFF) + 1);
  uint8_t row = static_cast<uint8_t>(at >> 8);
  if (column == SCREEN_COLUMNS && row + 1 < SCREEN_ROWS) {
    column = 0;
    ++row;
  }
  if (column < SCREEN_COLUMNS) move_cursor(static_cast<uint16_t>((row << 8) | column));
}

// ---- Keys and break -----------------------------------------------------------------------------

// The scan code of an extended key, given at the read after its 0.
uint8_t pending_scan_code = 0;
bool scan_code_pending = false;

BreakCallback break_callback = nullptr;

// ---- Interrupt entries ------------------------------------------------------------------------------

constexpr uint8_t ENTRY_COUNT = 5;

}  // namespace

extern "C" {
// start.S: the entries, the count of interrupts they served, and the handler each one calls.
void dos_entry_0();
void dos_entry_1();
void dos_entry_2();
void dos_entry_3();
void dos_entry_4();
volatile uint16_t dos_interrupts_served = 0;
InterruptVector dos_handler_of[ENTRY_COUNT] = {};
// link.ld: where the program's code ends.
extern const char __near_end[];
}

namespace {

using Entry = void (*)();
constexpr Entry ENTRIES[ENTRY_COUNT] = {dos_entry_0, dos_entry_1, dos_entry_2, dos_entry_3, dos_entry_4};

// A vector value holds (segment << 16) | offset. The program's own handlers are near functions:
// segment part 0, offset inside our code; every other value is a far address read from the table.
bool is_program_handler(InterruptVector handler) {
  const uint32_t value = reinterpret_cast<uint32_t>(handler);
  return value >= 0x100 && value < reinterpret_cast<uint32_t>(__near_end);
}

uint32_t far_address(uint16_t offset) { return (static_cast<uint32_t>(code_segment()) << 16) | offset; }

// The entry that calls this handler: the one it already has, else a free one.
uint32_t entry_for(InterruptVector handler) {
  uint8_t slot = 0;
  while (slot < ENTRY_COUNT && dos_handler_of[slot] != handler && dos_handler_of[slot] != nullptr) ++slot;
  if (slot == ENTRY_COUNT) {
    write_error_line(dos_messages::NO_INTERRUPT_ENTRY);
    exit_with_code(255);
  }
  dos_handler_of[slot] = handler;
  return far_address(near_offset(reinterpret_cast<const void*>(ENTRIES[slot])));
}

// INT 21h AH=25h takes the handler in DS:DX; DS is ours again before anything else runs.
void set_vector(uint8_t number, uint32_t far_handler) {
  const auto segment = static_cast<uint16_t>(far_handler >> 16);
  const auto offset = static_cast<uint16_t>(far_handler);
  __asm__ volatile("pushw %%ds\n\tmovw %w1, %%ds\n\tint %[dos]\n\tpopw %%ds"
                   :
                   : "a"(static_cast<uint16_t>(DOS_SET_VECTOR | number)), "r"(segment),
                     "d"(offset), [dos] "i"(INT_DOS)
                   : "memory");
}

void break_entry() {
  if (break_callback != nullptr && break_callback() != 0) return;
  exit_with_code(0);
}

// ---- The environment ---------------------------------------------------------------------------------

constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr uint16_t PSP_COMMAND_TAIL = 0x80;

uint8_t environment_byte(const void* segment, uint16_t offset) {
  return far_byte(*static_cast<const uint16_t*>(segment), offset);
}

// True when NAME=VALUE stands in the environment block, exactly.
bool environment_holds(const char* entry) {
  const uint16_t psp = code_segment();
  const auto segment =
      static_cast<uint16_t>(far_byte(psp, PSP_ENVIRONMENT) | far_byte(psp, PSP_ENVIRONMENT + 1) << 8);
  return dos_text::block_holds(environment_byte, &segment, 0x8000, entry);
}

// The command tail split at blanks, as a C runtime does; argument 0 is the program's name.
constexpr uint8_t MAX_ARGUMENTS = 64;
char tail[128];
const char* arguments[MAX_ARGUMENTS + 1];

int split_command_tail() {
  const uint16_t psp = code_segment();
  uint8_t length = far_byte(psp, PSP_COMMAND_TAIL);
  if (length > 126) length = 126;
  for (uint8_t i = 0; i < length; ++i)
    tail[i] = static_cast<char>(far_byte(psp, static_cast<uint16_t>(PSP_COMMAND_TAIL + 1 + i)));
  tail[length] = '\0';
  arguments[0] = "MFW.EXE";
  const int count = dos_text::split_tail(tail, length, arguments, 1, MAX_ARGUMENTS);
  arguments[count] = nullptr;
  return count;
}

}  // namespace

int dos_start(const char* const** argv) {
  note_screen_at_start();
  const int count = split_command_tail();
  *argv = arguments;
  return count;
}

// ---- Console ---------------------------------------------------------------------------------------

void print_line(const char* text) {
  write_own_text(STDOUT, text);
  write_own_text(STDOUT, "\n");
}

void write_text(const char* text) { write_own_text(STDOUT, text); }

void write_character(uint8_t c) {
  const char text[2] = {static_cast<char>(c), '\0'};
  write_own_text(STDOUT, text);
}

// DOS direct console output; standard output is never buffered here, so the order holds.
void write_character_direct(uint8_t c) { (void)dos_call(DOS_DIRECT_CONSOLE, 0, 0, c); }

void write_received_byte(uint8_t c) { write_handle(STDOUT, &c, 1); }

bool key_available() { return scan_code_pending || !call_interrupt<INT_KEYBOARD>({KEY_AVAILABLE}).zero; }

uint8_t read_key() {
  if (scan_code_pending) {
    scan_code_pending = false;
    return pending_scan_code;
  }
  const uint16_t key = call_interrupt<INT_KEYBOARD>({KEY_READ}).registers.ax;
  const auto character = static_cast<uint8_t>(key);
  if (character == 0 || character == 0xE0) {
    pending_scan_code = static_cast<uint8_t>(key >> 8);
    scan_code_pending = true;
    return 0;
  }
  return character;
}

void echo_character(uint8_t c) { put_at_cursor(c); }

void set_background_colour(uint8_t colour) { screen.attribute = with_background(screen.attribute, colour); }

void set_text_attribute(uint8_t attribute) { screen.attribute = attribute; }

void clear_screen() {
  (void)video_call(VIDEO_SCROLL_UP, static_cast<uint16_t>(screen.attribute << 8), 0,
                   static_cast<uint16_t>(((SCREEN_ROWS - 1) << 8) | (SCREEN_COLUMNS - 1)));
  move_cursor(0);
}

void position_cursor(uint8_t column, uint8_t row) {
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) return;
  move_cursor(static_cast<uint16_t>(((row - 1) << 8) | (column - 1)));
}

void write_text_at_cursor(const char* text) {
  for (; *text != '\0'; ++text) put_at_cursor(static_cast<uint8_t>(*text));
}

void restore_text_mode() {
  (void)video_call(static_cast<uint16_t>(VIDEO_SET_MODE | screen.mode_found));
  screen.attribute = screen.attribute_found;
}

void set_cursor_shape(uint8_t shape) {
  uint16_t lines = screen.mode_found == VIDEO_MODE_MONOCHROME ? CURSOR_LINES_MONOCHROME : CURSOR_LINES_COLOUR;
  if (shape == CURSOR_HIDDEN) lines = CURSOR_LINES_HIDDEN;
  (void)video_call(VIDEO_SET_CURSOR_SHAPE, 0, lines);
}

// ---- DOS -------------------------------------------------------------------------------------------

void set_break_checking(uint8_t on) { (void)dos_call(DOS_SET_BREAK_CHECKING, 0, 0, on != 0 ? 1 : 0); }

void install_break_callback(BreakCallback callback) {
  break_callback = callback;
  set_vector(INT_BREAK, entry_for(break_entry));
}

void mark_phase(const char*) {}              // no trace under DOS
bool serial_device_gone() { return false; }  // the UART cannot tell a modem gone from one silent
void tell_modem_identity(const ModemIdentity&) {}

// The generated image has the release's shape but filler data: only our simulator may take it, and
// on a PC nothing tells a simulator's port from a modem's but the user.

bool port_may_be_used(uint16_t, uint8_t) {
  if (!CARRIED_IMAGE_GENERATED) return true;
  write_error_line(demo_image_text::CARRIED);
  if (environment_holds("MFW_DEMO_IMAGE=1")) return true;
  write_error_line(dos_messages::DEMO_IMAGE_REFUSAL);
  return false;
}

void write_error_line(const char* text) {
  write_own_text(STDERR, text);
  write_own_text(STDERR, "\n");
}

void exit_with_code(uint8_t code) {
  (void)dos_call(static_cast<uint16_t>(DOS_TERMINATE | code));
  __builtin_unreachable();
}

namespace platform {

FileHandle file_open(const char* name) {
  const Result opened = dos_call(DOS_OPEN_READ, 0, 0, near_offset(name));
  return opened.carry ? NO_FILE : static_cast<FileHandle>(opened.registers.ax);
}

int file_read_byte(FileHandle file) {
  uint8_t byte = 0;
  const Result read = dos_call(DOS_READ, static_cast<uint16_t>(file), 1, near_offset(&byte));
  if (read.carry || read.registers.ax != 1) return -1;
  return byte;
}

void file_close(FileHandle file) { (void)dos_call(DOS_CLOSE, static_cast<uint16_t>(file)); }

}  // namespace platform

// ---- PC hardware ---------------------------------------------------------------------------------

uint8_t port_in(uint16_t port) {
  uint8_t value;
  __asm__ volatile("inb %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

void port_out(uint16_t port, uint8_t value) {
  __asm__ volatile("outb %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void interrupts_off() { __asm__ volatile("cli" ::: "memory"); }
void interrupts_on() { __asm__ volatile("sti" ::: "memory"); }

CpuFlags save_flags_interrupts_off() {
  CpuFlags flags;
  __asm__ volatile("pushfw\n\tcli\n\tpopw %0" : "=r"(flags) : : "memory");
  return flags;
}

void restore_flags(CpuFlags flags) { __asm__ volatile("pushw %0\n\tpopfw" : : "r"(flags) : "memory", "cc"); }

InterruptVector read_vector(uint8_t number) {
  uint16_t segment, offset;
  __asm__ volatile("pushw %%es\n\tint %[dos]\n\tmovw %%es, %w0\n\tpopw %%es"
                   : "=r"(segment), "=b"(offset)
                   : "a"(static_cast<uint16_t>(DOS_GET_VECTOR | number)), [dos] "i"(INT_DOS)
                   : "memory");
  return reinterpret_cast<InterruptVector>((static_cast<uint32_t>(segment) << 16) | offset);
}

void write_vector(uint8_t number, InterruptVector handler) {
  set_vector(number, is_program_handler(handler) ? entry_for(handler) : reinterpret_cast<uint32_t>(handler));
}

void call_previous_handler(InterruptVector handler) {
  const uint32_t far_handler = reinterpret_cast<uint32_t>(handler);
  if (far_handler == 0) return;  // an empty vector: nothing was there to call
  // Through a register: PUSHF moves ESP, so an ESP-based operand would point beside it.
  __asm__ volatile("pushfw\n\tlcallw *(%0)" : : "r"(&far_handler) : "memory", "cc");
}

void wait_for_interrupt() {
  // STI takes effect after the next instruction, so no interrupt slips in between the test and HLT.
  static uint16_t served_at_return = 0;
  __asm__ volatile("cli" ::: "memory");
  if (dos_interrupts_served == served_at_return) __asm__ volatile("sti\n\thlt" ::: "memory");
  __asm__ volatile("sti" ::: "memory");
  served_at_return = dos_interrupts_served;
}
