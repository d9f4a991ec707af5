#include "platform/win/win_machine.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/pc_ports.h"
#include "platform/shown_name.h"
#include "platform/schedule/line_pacer.h"
#include "platform/schedule/schedule.h"
#include "platform/uart_regs.h"
#include "platform/win/com_port.h"
#include "platform/win/console.h"
#include "platform/win/run_priority.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace win {

namespace {

using schedule::Nanoseconds;
using schedule::NEVER;

constexpr Nanoseconds NS_PER_SECOND = 1000000000ull;
constexpr Nanoseconds NS_PER_FILETIME_UNIT = 100;  // waitable timers count in 100 ns

constexpr CpuFlags FLAG_IF = 0x0200;  // the interrupt flag's bit in the x86 FLAGS word

// Windows does not tell what stands behind a COM port (under Wine, a pseudo-terminal), and wakes a
// waiting thread no more precisely than some hundred microseconds, later under load: the port is fed
// as a pseudo-terminal is, a batch of character times per wake-up, with the driver's own count of
// what it holds (ClearCommError) where it gives one.
constexpr schedule::LineStrategy COM_PORT_STRATEGY = schedule::line_strategy(schedule::LineKind::pseudo_terminal);
// How late a wake-up may come beyond its batch before the lost time is given up rather than made up.
// Single wakes under Wine come up to about 14 ms late; the pacer makes such a lag up a few
// characters a write, so the far end still never gets a burst. With 3 ms the line lost 15 % there.
constexpr Nanoseconds LATE_LIMIT = 20000000;
// At the end of a run, the port's time to take the characters the UART still held, beyond their own
// character times.
constexpr Nanoseconds FINISH_SLACK = 50000000;
constexpr size_t READ_CHUNK = 512;

Nanoseconds monotonic_now() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  const auto count = static_cast<uint64_t>(c.QuadPart);
  const auto hz = static_cast<uint64_t>(frequency);
  return count / hz * NS_PER_SECOND + count % hz * NS_PER_SECOND / hz;
}

void write_error(const std::string& line) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  uint8_t buffer[READ_CHUNK] = {};
  size_t position = 0;
  size_t length = 0;
};

}  // namespace

struct WinMachine::State final : pc::UartLine, schedule::LineEnd {
  explicit State(Options o) : options(std::move(o)) { pacer.set_strategy(COM_PORT_STRATEGY); }

  Options options;
  pc::Pc pc;
  Console console;
  ComPort port;
  RunPriority priority;  // from the port's take-over to the way out

  bool in_turn = false;  // handlers run inside a turn
  bool uart_mapped = false;
  std::string problem_told;

  // What is due when, given the performance counter.
  schedule::LinePacer pacer{pc, *this, LATE_LIMIT};
  schedule::Ticks ticks;
  schedule::KeyFeed keys;

  bool input_ended = false;
  bool keys_inert = false;
  std::atomic<bool> inert_for_break{false};  // read by the console control handler's thread

  std::atomic<BreakCallback> break_callback{nullptr};
  std::atomic<int> breaks_pending{0};
  uint8_t break_checking = 1;

  HANDLE timer = nullptr;
  HANDLE wake = nullptr;
  bool replan = false;
  Nanoseconds deadline = NEVER;

  std::vector<OpenFile> files;
  bool shut_down = false;

  // ---- The line side of the UART -----------------------------------------------------------------

  void shift_started(uint8_t byte) override { pacer.shift_started(byte); }

  void frame_changed() override {
    pacer.frame_changed();  // what was sent at the old rate goes before the change
    const uint16_t divisor = pc.uart.divisor();
    if (divisor != 0) port.set_bit_rate(UART_CLOCK_RATE / divisor);
  }

  // ---- The COM port as the pacer's line end -------------------------------------------------------

  bool is_open() const override { return port.is_open(); }
  int held() override { return port.output_queue(); }
  long write(const uint8_t* bytes, size_t count) override {
    return port.write(bytes, count) ? static_cast<long>(count) : 0;
  }
  long read(uint8_t* bytes, size_t count) override { return port.take_read(bytes, count); }

  // ---- The port ------------------------------------------------------------------------------------

  void tell_problem(const std::string& line) {
    if (line != problem_told) write_error(line);
    problem_told = line;
  }

  std::string port_name(uint16_t base_address) const { return com_port_for(options.device, base_address); }

  bool port_may_be_used(uint16_t base_address) {
    const std::string name = port_name(base_address);
    if (name.empty()) {
      tell_problem("mfw: no COM port stands at address " + hex(base_address) +
                   "; set MFW_DEVICE to the port that leads to the modem (for example COM5)\n");
    } else {
      write_error("mfw: port " + hex(base_address) + " is " + platform::shown_name(name) +
                  (options.device.empty() ? "\n" : " (MFW_DEVICE)\n"));
    }
    if (!options.generated_image) return true;
    write_error("mfw: this build carries a generated demonstration image, not a maker's firmware\n");
    if (options.demo_image_allowed) return true;
    write_error("mfw: refusing to download the demonstration image into " +
                (name.empty() ? std::string("a COM port") : platform::shown_name(name)) +
                ": set MFW_DEMO_IMAGE=1 if this port leads to the simulator\n");
    return false;
  }

  static std::string hex(uint16_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) {
      if (shift < 12 || (value >> shift) != 0) text += digits[(value >> shift) & 0xF];
    }
    return text;
  }

  void open_port(uint16_t base_address) {
    const std::string name = port_name(base_address);
    if (name.empty()) return;
    DWORD error = 0;
    if (!port.open(name, &error)) {
      tell_problem(open_failure_line(name, error));
      return;
    }
    if (pc.uart.divisor() != 0) port.set_bit_rate(UART_CLOCK_RATE / pc.uart.divisor());
  }

  void map_uart_if_selected(uint16_t address) {
    const PortSelection selected = options.port ? options.port() : PortSelection{COM2_BASE, COM2_IRQ};
    if (!pc.map_uart_if_addressed(address, selected.base_address, selected.irq)) return;
    uart_mapped = true;
    priority.take(options.realtime);
    open_port(selected.base_address);
  }

  void before_access(uint16_t address) {
    if (!in_turn) pacer.main_line_at(monotonic_now());
    if (!uart_mapped) map_uart_if_selected(address);
  }

  // ---- Interrupts ---------------------------------------------------------------------------------

  void update_keys_inert() {
    const bool locked = pc.keyboard_hooked();
    if (locked == keys_inert) return;
    keys_inert = locked;
    inert_for_break = locked;
    console.set_keys_inert(locked);
  }

  // Interrupts on again: the next turn looks without waiting when the main line made something due
  // sooner than planned.
  void interrupts_back_on() {
    pc.interrupt_flag = true;
    update_keys_inert();
    if (pacer.turn_needed(pc.pic.interrupt_pending() || keys.next(pc) != NEVER)) replan = true;
  }

  // ---- The turns ----------------------------------------------------------------------------------

  void read_keys() {
    uint8_t bytes[64];
    bool ended = false;
    keys.add(bytes, console.take_keys(bytes, sizeof bytes, &ended));
    if (ended) input_ended = true;
  }

  void plan_next_turn(Nanoseconds now) {
    deadline = std::min({ticks.next(), pacer.next_turn(now), keys.next(pc)});
    if (pc.pic.interrupt_pending()) deadline = now;
  }

  void run_breaks() {
    for (; breaks_pending.load() > 0; --breaks_pending) {
      const BreakCallback callback = break_callback.load();
      if (callback == nullptr) end_here(0);
      const int16_t resume = callback();
      pc.served.fetch_add(1, std::memory_order_release);
      if (resume == 0) end_here(0);
    }
  }

  // One turn: one wait on the wake event, the timer (armed for the next deadline), the port's read
  // and write and the keyboard, then what is due is served.
  void serve_turn() {
    HANDLE handles[5];
    DWORD count = 0;
    handles[count++] = wake;
    handles[count++] = timer;
    const DWORD read_slot = count;
    if (pacer.wants_read()) handles[count++] = port.read_event();
    const DWORD write_slot = count;
    if (pacer.wants_write()) handles[count++] = port.write_event();
    const DWORD key_slot = count;
    if (!input_ended && keys.empty()) handles[count++] = console.key_handle();

    DWORD timeout = INFINITE;
    if (replan) {
      replan = false;
      timeout = 0;
    } else {
      const Nanoseconds now = monotonic_now();
      if (deadline <= now) {
        timeout = 0;
      } else if (deadline != NEVER) {
        LARGE_INTEGER due{};
        due.QuadPart = -static_cast<LONGLONG>((deadline - now + NS_PER_FILETIME_UNIT - 1) / NS_PER_FILETIME_UNIT);
        SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
      }
    }
    const DWORD slot = WaitForMultipleObjects(count, handles, FALSE, timeout) - WAIT_OBJECT_0;

    in_turn = true;
    const Nanoseconds now = monotonic_now();
    pacer.turn_at(now);
    run_breaks();
    ticks.due(pc, now);
    if (slot == key_slot && key_slot < count) read_keys();
    keys.feed(pc, now);
    // Reading is cheap while the read has not ended; the port is read whenever it could be.
    pacer.serve(now, read_slot < write_slot);
    update_keys_inert();
    plan_next_turn(now);
    pacer.end_turn();
    in_turn = false;
  }

  void wait_on_main_line() {
    while (!pc.served_since_last_wait()) serve_turn();
  }

  // ---- The ways out -------------------------------------------------------------------------------

  // The way out: the program is gone, so nothing is delivered any more, but the UART still sends
  // what the program had handed to THR and TSR. Those characters go to the port at once, and it
  // gets a bounded time to take them.
  void finish_line() {
    pacer.finish();
    if (!port.is_open()) return;
    const Nanoseconds limit =
        monotonic_now() + (pacer.unwritten() + 1) * pc.uart.character_time_ns() + FINISH_SLACK;
    while (monotonic_now() < limit) {
      pacer.flush();
      if (pacer.unwritten() == 0 && !port.write_pending()) return;
      WaitForSingleObject(port.write_event(), 1);
    }
  }

  void shut() {
    if (shut_down) return;
    shut_down = true;
    finish_line();
    console.restore();
    port.release();
    priority.give_back();
    for (OpenFile& f : files) {
      if (f.handle != INVALID_HANDLE_VALUE) CloseHandle(f.handle);
      f.handle = INVALID_HANDLE_VALUE;
    }
  }

  // The run ends inside a turn (the break callback asked for it): the main line may be anywhere.
  [[noreturn]] void end_here(uint8_t code) {
    shut();
    ExitProcess(code);
  }

  // The console's events, on a thread Windows starts for each.
  static std::atomic<State*> break_target;
  static BOOL WINAPI on_console_event(DWORD event) {
    State* s = break_target.load();
    if (s == nullptr) return FALSE;
    switch (event) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        // The break key: served as an interrupt at the next turn; nothing while keys are inert.
        if (!s->inert_for_break.load()) {
          ++s->breaks_pending;
          SetEvent(s->wake);
        }
        return TRUE;
      default:
        // The window closes or the session ends: the console gets its modes back before the end.
        s->console.restore();
        return FALSE;
    }
  }
};

std::atomic<WinMachine::State*> WinMachine::State::break_target{nullptr};

WinMachine::WinMachine(Options options) : s_(std::make_unique<State>(std::move(options))) {
  State& s = *s_;
  s.pc.uart.attach(&s);
  s.pc.unmap_uart();
  s.timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (s.timer == nullptr) s.timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  s.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const Nanoseconds start = monotonic_now();
  s.ticks.start(start);
  s.update_keys_inert();
  s.plan_next_turn(start);
  State::break_target = &s;
  SetConsoleCtrlHandler(State::on_console_event, TRUE);
  platform::set_active_machine(this);
}

WinMachine::~WinMachine() {
  shutdown();
  SetConsoleCtrlHandler(State::on_console_event, FALSE);
  State::break_target = nullptr;
  CloseHandle(s_->timer);
  CloseHandle(s_->wake);
  platform::set_active_machine(nullptr);
}

void WinMachine::shutdown() { s_->shut(); }
std::string WinMachine::scheduling() const { return s_->priority.description(); }

// ---- Console -------------------------------------------------------------------------------------

void WinMachine::stdout_write(const uint8_t* bytes, size_t count, platform::Origin) {
  s_->console.write(bytes, count);  // code page 437 on the console: every byte shows as it is
}
void WinMachine::direct_write(uint8_t byte) { s_->console.write_direct(byte); }
void WinMachine::screen_echo(uint8_t c) { s_->console.echo(c); }
void WinMachine::screen_set_background(uint8_t colour) { s_->console.set_background(colour); }
void WinMachine::screen_set_attribute(uint8_t attribute) { s_->console.set_attribute(attribute); }
void WinMachine::screen_clear() { s_->console.clear(); }
void WinMachine::screen_position(uint8_t column, uint8_t row) { s_->console.position(column, row); }
void WinMachine::screen_write(const char* text) { s_->console.write_at_cursor(text); }
void WinMachine::screen_restore_mode() { s_->console.restore_mode(); }
void WinMachine::screen_cursor_shape(uint8_t shape) { s_->console.cursor_shape(shape); }
void WinMachine::stdout_flush() { s_->console.flush(); }

// Every key read before the input's end has been through the controller.
bool WinMachine::input_closed() { return s_->input_ended && s_->keys.empty() && !s_->pc.kbc.obf; }

// ---- DOS -----------------------------------------------------------------------------------------

// Windows has no machine-wide break checking: the value is only kept.
void WinMachine::set_break_checking(uint8_t on) { s_->break_checking = on; }
void WinMachine::install_break_callback(BreakCallback callback) { s_->break_callback = callback; }

void WinMachine::exit_with_code(uint8_t code) {
  if (s_->in_turn) s_->end_here(code);
  shutdown();
  std::exit(code);
}

bool WinMachine::port_may_be_used(uint16_t base_address, uint8_t) { return s_->port_may_be_used(base_address); }

void WinMachine::error_line(const char* text) { write_error(std::string(text) + "\n"); }

FileHandle WinMachine::file_open(const char* name) {
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return NO_FILE;
  auto& files = s_->files;
  auto slot = std::find_if(files.begin(), files.end(), [](const OpenFile& f) { return f.handle == INVALID_HANDLE_VALUE; });
  if (slot == files.end()) slot = files.insert(files.end(), OpenFile{});
  slot->handle = h;
  slot->position = 0;
  slot->length = 0;
  return static_cast<FileHandle>(slot - files.begin());
}

int WinMachine::file_read_byte(FileHandle file) {
  if (file < 0 || static_cast<size_t>(file) >= s_->files.size()) return -1;
  OpenFile& f = s_->files[static_cast<size_t>(file)];
  if (f.handle == INVALID_HANDLE_VALUE) return -1;
  if (f.position == f.length) {
    DWORD got = 0;
    if (!ReadFile(f.handle, f.buffer, sizeof f.buffer, &got, nullptr) || got == 0) return -1;
    f.position = 0;
    f.length = got;
  }
  return f.buffer[f.position++];
}

void WinMachine::file_close(FileHandle file) {
  if (file < 0 || static_cast<size_t>(file) >= s_->files.size()) return;
  OpenFile& f = s_->files[static_cast<size_t>(file)];
  if (f.handle != INVALID_HANDLE_VALUE) CloseHandle(f.handle);
  f.handle = INVALID_HANDLE_VALUE;
}

// ---- PC hardware ---------------------------------------------------------------------------------

uint8_t WinMachine::port_in(uint16_t port) {
  s_->before_access(port);
  const uint8_t value = s_->pc.port_in(port);
  if (port == KBC_DATA) s_->keys.controller_read(monotonic_now());
  if (!s_->in_turn && s_->pc.interrupt_flag) s_->interrupts_back_on();
  return value;
}

void WinMachine::port_out(uint16_t port, uint8_t value) {
  State& s = *s_;
  s.before_access(port);
  s.pc.port_out(port, value);
  if (!s.in_turn && s.pc.interrupt_flag) s.interrupts_back_on();
}

// One processor and one thread: the board's interrupt flag is the program's; a turn delivers only
// while it is on, and handlers run with it off.
void WinMachine::interrupts_off() {
  if (!s_->in_turn) s_->pc.interrupt_flag = false;
}

void WinMachine::interrupts_on() {
  // A handler never turns interrupts on: it runs whole, as on the PC.
  if (s_->in_turn) return;
  if (!s_->pc.interrupt_flag) s_->interrupts_back_on();
}

CpuFlags WinMachine::save_flags_interrupts_off() {
  if (s_->in_turn || !s_->pc.interrupt_flag) return 0;
  s_->pc.interrupt_flag = false;
  return FLAG_IF;
}

void WinMachine::restore_flags(CpuFlags flags) {
  if (flags & FLAG_IF) {
    interrupts_on();
  } else {
    interrupts_off();
  }
}

void WinMachine::wait_for_interrupt() {
  if (s_->in_turn) return;  // a handler waiting for an interrupt would wait for itself
  s_->wait_on_main_line();
}

pc::Pc& WinMachine::pc() { return s_->pc; }

}  // namespace win
