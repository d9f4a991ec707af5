#include "platform/win/win_machine.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/pc_ports.h"
#include "platform/uart_regs.h"
#include "platform/win/com_port.h"
#include "platform/win/console.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace win {

namespace {

using Nanoseconds = uint64_t;
constexpr Nanoseconds NS_PER_SECOND = 1000000000ull;
constexpr Nanoseconds NEVER = ~Nanoseconds{0};
constexpr Nanoseconds NS_PER_FILETIME_UNIT = 100;  // waitable timers count in 100 ns

constexpr CpuFlags FLAG_IF = 0x0200;  // the interrupt flag's bit in the x86 FLAGS word

// Windows wakes a waiting thread no more precisely than some hundred microseconds, later under
// load: the characters whose time has come are written together, up to this many, none ahead of
// its time, and a received XOFF is taken before them. The senders keep at most 13 bytes in
// TxQueue, THR and TSR together before they wait for the main line, so a longer batch gains nothing.
constexpr uint64_t BATCH_CHARACTERS = 12;
// The line's time may trail the clock by a batch and this much more, for a wake-up that comes late
// (single wakes under Wine came up to about 14 ms late); beyond it the lost time is given up rather
// than made up by a burst faster than the bit rate.
constexpr Nanoseconds LATE_LIMIT = 3000000;
// The driver of a real port sends by itself: no character starts while it holds more than this.
constexpr int OUTPUT_QUEUE_LIMIT = 1;
// At the end of a run, the port's time to take the characters the UART still held, beyond their own
// character times.
constexpr Nanoseconds FINISH_SLACK = 50000000;
constexpr size_t RX_BACKLOG = 4096;  // bytes read from the port, waiting for RBR to be free
constexpr size_t READ_CHUNK = 512;
// Keystrokes reach the controller no faster than this, so that piped input is no busy loop.
constexpr Nanoseconds KEY_INTERVAL = 2000000;
// Where the UART answers until the program selects its port: nowhere the program looks.
constexpr uint16_t UART_UNMAPPED = 0xFFF8;
constexpr uint16_t UART_PORTS = 8;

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

struct WinMachine::State final : pc::UartLine {
  explicit State(Options o) : options(std::move(o)) {}

  Options options;
  pc::Pc pc;
  Console console;
  ComPort port;

  bool in_turn = false;  // handlers run inside a turn
  bool uart_mapped = false;
  std::string problem_told;

  // Transmission, as on the Linux machine: model_time is when a character that starts now starts.
  Nanoseconds model_time = 0;
  bool shifting = false;
  Nanoseconds shift_end = 0;
  std::vector<uint8_t> line_out;  // characters started and not yet taken by the port
  bool port_busy = false;         // the port has not yet taken the last write
  bool schedule_changed = false;

  std::deque<uint8_t> rx_backlog;
  bool line_dead = false;

  std::deque<uint8_t> key_backlog;
  bool input_ended = false;
  Nanoseconds next_key_time = 0;
  bool keys_inert = false;
  std::atomic<bool> inert_for_break{false};  // read by the console control handler's thread

  Nanoseconds start = 0;
  uint64_t next_tick = 1;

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

  uint64_t character_time() const { return pc.uart.character_time_ns(); }
  uint64_t late_limit(uint64_t character) const { return BATCH_CHARACTERS * character + LATE_LIMIT; }

  void shift_started(uint8_t byte) override {
    line_out.push_back(byte);
    const uint64_t character = character_time();
    Nanoseconds begin = model_time;
    if (!in_turn) {
      // The main line hears of an emptied queue only at the next turn; a character it starts right
      // behind the one before continues the line from that character's end.
      if (shift_end <= model_time && shift_end + late_limit(character) >= model_time) begin = shift_end;
      schedule_changed = true;
    }
    shifting = true;
    shift_end = begin + character;
  }

  void flush_line_out() {
    if (line_out.empty()) return;
    if (!port.is_open() || line_dead) {
      line_out.clear();  // nothing on the line: the characters go nowhere, in their time
      port_busy = false;
      return;
    }
    if (port.write(line_out.data(), line_out.size())) line_out.clear();
    port_busy = !line_out.empty() || port.write_pending();
  }

  void frame_changed() override {
    flush_line_out();  // what was sent at the old rate goes before the change
    const uint16_t divisor = pc.uart.divisor();
    if (divisor != 0) port.set_bit_rate(UART_CLOCK_RATE / divisor);
    if (!in_turn) schedule_changed = true;
  }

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
      write_error("mfw: port " + hex(base_address) + " is " + name +
                  (options.device.empty() ? "\n" : " (MFW_DEVICE)\n"));
    }
    if (!options.generated_image) return true;
    write_error("mfw: this build carries a generated demonstration image, not a maker's firmware\n");
    if (options.demo_image_allowed) return true;
    write_error("mfw: refusing to download the demonstration image into " +
                (name.empty() ? std::string("a COM port") : name) +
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
    const PortSelection selected = options.port ? options.port() : PortSelection{0x2F8, 3};
    if (address < selected.base_address || address >= selected.base_address + UART_PORTS) return;
    uart_mapped = true;
    pc.uart_base = selected.base_address;
    pc.uart_irq = selected.irq;
    open_port(selected.base_address);
  }

  void before_access(uint16_t address) {
    if (!in_turn) model_time = monotonic_now();
    if (!uart_mapped) map_uart_if_selected(address);
  }

  // ---- Interrupts ---------------------------------------------------------------------------------

  // The board's one rule: nothing while the program has interrupts off.
  void deliver() { pc.deliver_interrupts(); }

  void update_keys_inert() {
    const bool locked = pc.vectors[VECTOR_KEYBOARD].load() != &pc::bios_keyboard_interrupt;
    if (locked == keys_inert) return;
    keys_inert = locked;
    inert_for_break = locked;
    console.set_keys_inert(locked);
  }

  // Interrupts on again: the next turn looks without waiting when the main line changed what is
  // due, so nothing it started waits for a deadline planned before.
  void interrupts_back_on() {
    pc.interrupt_flag = true;
    update_keys_inert();
    if (schedule_changed || pc.pic.interrupt_pending() || (!rx_backlog.empty() && pc.uart.rbr_free()) ||
        (!key_backlog.empty() && !pc.kbc.obf)) {
      replan = true;
    }
    schedule_changed = false;
  }

  // ---- The turns ----------------------------------------------------------------------------------

  void run_ticks(Nanoseconds now) {
    while (start + pc::tick_time(next_tick) <= now) {
      ++next_tick;
      pc.timer_tick();
      deliver();
    }
  }

  void read_keys() {
    uint8_t keys[64];
    bool ended = false;
    const size_t n = console.take_keys(keys, sizeof keys, &ended);
    key_backlog.insert(key_backlog.end(), keys, keys + n);
    if (ended) input_ended = true;
  }

  void feed_keys(Nanoseconds now) {
    if (key_backlog.empty() || now < next_key_time || !pc.press_key(key_backlog.front())) return;
    key_backlog.pop_front();
    deliver();
    next_key_time = now + KEY_INTERVAL;
  }

  void read_line() {
    if (rx_backlog.size() >= RX_BACKLOG) return;
    uint8_t bytes[READ_CHUNK];
    const int n = port.take_read(bytes, std::min(RX_BACKLOG - rx_backlog.size(), sizeof bytes));
    if (n > 0) rx_backlog.insert(rx_backlog.end(), bytes, bytes + n);
    if (n < 0) line_dead = true;  // the far end is gone
  }

  // Received bytes reach RBR one at a time, each once the one before has been read: no overrun.
  void feed_receiver() {
    while (!rx_backlog.empty() && pc.uart.rbr_free()) {
      pc.receive(rx_backlog.front());
      rx_backlog.pop_front();
      deliver();
    }
  }

  // Ends every character whose time is up, in order, each at its own time.
  void run_transmitter(Nanoseconds now) {
    if (!shifting) return;
    const uint64_t character = character_time();
    if (now > shift_end + late_limit(character)) shift_end = now;
    if (port.is_open() && !line_dead) {
      if (port_busy) return;  // the port has not taken the last characters: still busy
      const int queued = port.output_queue();
      if (queued > OUTPUT_QUEUE_LIMIT) {
        shift_end = std::max(shift_end, now + static_cast<uint64_t>(queued - OUTPUT_QUEUE_LIMIT) * character);
        return;
      }
    }
    while (shifting && shift_end <= now) {
      model_time = shift_end;
      shifting = false;
      pc.shift_complete();  // the next character starts here, if THR holds one
      deliver();
    }
    model_time = now;
  }

  void plan_next_turn(Nanoseconds now) {
    deadline = start + pc::tick_time(next_tick);
    if (pc.pic.interrupt_pending() || (!rx_backlog.empty() && pc.uart.rbr_free())) deadline = now;
    if (!port_busy && shifting) {
      deadline = std::min(deadline, shift_end + (BATCH_CHARACTERS - 1) * character_time());
    }
    if (!key_backlog.empty() && !pc.kbc.obf) deadline = std::min(deadline, next_key_time);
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

  void serve_turn() {
    HANDLE handles[5];
    DWORD count = 0;
    handles[count++] = wake;
    handles[count++] = timer;
    const bool line_wanted = port.is_open() && !line_dead;
    const DWORD read_slot = count;
    if (line_wanted && rx_backlog.size() < RX_BACKLOG) handles[count++] = port.read_event();
    const DWORD write_slot = count;
    if (line_wanted && port.write_pending()) handles[count++] = port.write_event();
    const DWORD key_slot = count;
    if (!input_ended && key_backlog.empty()) handles[count++] = console.key_handle();

    DWORD timeout = INFINITE;
    if (replan) {
      replan = false;
      timeout = 0;
    } else {
      const Nanoseconds now = monotonic_now();
      if (deadline <= now) {
        timeout = 0;
      } else {
        LARGE_INTEGER due{};
        due.QuadPart = -static_cast<LONGLONG>((deadline - now + NS_PER_FILETIME_UNIT - 1) / NS_PER_FILETIME_UNIT);
        SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
      }
    }
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, timeout);
    const DWORD slot = woke - WAIT_OBJECT_0;

    in_turn = true;
    const Nanoseconds now = monotonic_now();
    model_time = now;
    run_breaks();
    run_ticks(now);
    if (slot == key_slot && key_slot < count) read_keys();
    if (read_slot < write_slot) read_line();  // cheap when the read has not ended
    if (port_busy) flush_line_out();
    feed_keys(now);
    // Received bytes before the characters due: an XOFF read now holds the transmitter at once.
    feed_receiver();
    run_transmitter(now);
    flush_line_out();
    update_keys_inert();
    plan_next_turn(now);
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
    pc.program_ended();
    while (!pc.transmitter_empty()) pc.shift_complete();  // each character lands in line_out
    shifting = false;
    if (!port.is_open() || line_dead) return;
    const Nanoseconds limit = monotonic_now() + (line_out.size() + 1) * character_time() + FINISH_SLACK;
    while (monotonic_now() < limit) {
      flush_line_out();
      if (!port_busy) return;
      WaitForSingleObject(port.write_event(), 1);
    }
  }

  void shut() {
    if (shut_down) return;
    shut_down = true;
    finish_line();
    console.restore();
    port.release();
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
  s.pc.uart_base = UART_UNMAPPED;
  s.timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (s.timer == nullptr) s.timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  s.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  s.start = monotonic_now();
  s.update_keys_inert();
  s.plan_next_turn(s.start);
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
bool WinMachine::input_closed() { return s_->input_ended && s_->key_backlog.empty() && !s_->pc.kbc.obf; }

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
