// The simulated machine. Time moves only when the program waits (wait_for_interrupt) or a test runs
// the clock (run_until); the program itself runs in zero virtual time between two waits. Events are
// small plain records in a binary heap, ordered by time and then by the order they were scheduled,
// so a scenario replays exactly.
#include "platform/sim/sim_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_table.h"
#include "platform/schedule/line_pacer.h"
#include "platform/schedule/schedule.h"
#include "platform/uart_regs.h"

namespace sim {

namespace {

// Files are read as stored: Windows' C library opens them in text mode unless told otherwise, and
// has no O_CLOEXEC (nor the child processes it guards against).
#ifdef _WIN32
constexpr int OPEN_FLAGS = O_RDONLY | O_BINARY;
#else
constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO's open does not wait for a writer
#endif

// The folder's files. As on DOS, and as the real-time machine's back ends take them, only a regular
// file opens: a directory or a FIFO of that name counts as absent.
class FolderFiles final : public platform::FileSource {
 public:
  explicit FolderFiles(const std::string& folder) : folder_(folder) {}
  intptr_t open(const char* name) override {
    const int fd = ::open((folder_ + "/" + name).c_str(), OPEN_FLAGS);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  long read(intptr_t file, uint8_t* bytes, size_t count) override {
    long n;
    do {
      n = ::read(static_cast<int>(file), bytes, static_cast<unsigned>(count));
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void close(intptr_t file) override { ::close(static_cast<int>(file)); }

 private:
  std::string folder_;
};

enum class EventKind : uint8_t {
  timer_tick,     // the PIT's output rises: IRQ 0
  line_turn,      // the line's pacer has a character due to end
  byte_from_pc,   // a byte from the PC has crossed the line to the far end; arg: byte | divisor << 8
  byte_to_pc,     // a byte from the far end reaches the UART's receiver; arg: byte | divisor << 8
  key_press,      // a scripted key reaches the keyboard; arg: the key
  keyboard_feed,  // the keyboard offers its next buffered key to the controller
  break_press,    // Ctrl-C / Ctrl-Break
  action,         // a scheduled function; arg: its slot
};

struct Event {
  Nanoseconds at;
  uint64_t order;
  uint32_t arg;
  EventKind kind;
};

// std::push_heap builds a max-heap: "less" here means "later".
struct Later {
  bool operator()(const Event& a, const Event& b) const {
    return a.at != b.at ? a.at > b.at : a.order > b.order;
  }
};

// Port accesses at one instant of virtual time beyond which the program is taken to spin without
// ever waiting (a real run makes a few hundred between two events).
constexpr uint64_t STUCK_PORT_ACCESSES = 10000000;

uint64_t effective_divisor(uint16_t divisor) { return divisor ? divisor : 65536u; }

// What a receiver at `rx_divisor` makes of an 8N1 frame sent at `tx_divisor`: after the start edge
// it samples each data bit in the middle of where it expects it. A real receiver can decode the
// right value by chance; the model never lets a wrong-rate byte pass unchanged.
uint8_t garble(uint8_t byte, uint16_t tx_divisor, uint16_t rx_divisor) {
  const uint64_t tx = effective_divisor(tx_divisor), rx = effective_divisor(rx_divisor);
  auto level_at_half_bits = [&](uint64_t half_units) -> unsigned {
    const uint64_t bit = half_units / (2 * tx);  // 0 start bit, 1-8 data, then stop and idle
    if (bit == 0) return 0;
    if (bit <= 8) return (byte >> (bit - 1)) & 1u;
    return 1;
  };
  uint8_t value = 0;
  for (unsigned i = 0; i < 8; ++i) value |= static_cast<uint8_t>(level_at_half_bits((3 + 2 * i) * rx) << i);
  if (value == byte) value = static_cast<uint8_t>(~byte);
  return value;
}

}  // namespace

struct SimMachine::Simulation final : schedule::LineEnd {
  explicit Simulation(Options o) : options(std::move(o)) {
    pc.uart_base = options.uart_base;
    pc.uart_irq = options.uart_irq;
    pc.uart.attach(&pacer);  // the pacer is the UART's line
    // Virtual time never wakes late: each character ends in a turn of its own, exactly on time.
    pacer.set_strategy(schedule::LineStrategy{1, -1, false, true});
    events.reserve(64);
    sent.reserve(options.line_log_room);
  }

  Options options;
  pc::Pc pc;

  // Virtual time and the event heap.
  Nanoseconds now = 0;
  uint64_t next_order = 0;
  std::vector<Event> events;
  uint64_t ticks = 0;
  schedule::Ticks timetable;
  std::vector<std::function<void()>> actions;  // slots of scheduled functions
  std::vector<uint32_t> free_actions;

  // The serial line: the pacer ends each character at its time and hands it to the wire, which
  // brings it to the far end when its stop bit has ended.
  LinePeer* peer = nullptr;
  schedule::LinePacer pacer{pc, *this, 0};
  Nanoseconds line_from_pc_free_at = 0;
  uint64_t on_the_wire = 0;  // bytes from the PC not yet at the far end
  Nanoseconds line_to_pc_free_at = 0;
  std::vector<SentByte> sent;
  bool line_gone = false;  // hung up

  // The keyboard: keys typed but not yet in the controller wait in the keyboard.
  schedule::KeyFeed keys;
  uint64_t keys_scheduled = 0;
  bool feed_scheduled = false;
  bool input_ended = false;

  // DOS and the console.
  BreakCallback break_callback = nullptr;
  int breaks_pending = 0;      // pressed, waiting for the interrupt flag
  uint8_t break_checking = 0;  // DOS starts with BREAK OFF

  // A callback that answers 0, or none at all (DOS's own), ends the program.
  void run_breaks() {
    for (; breaks_pending > 0; --breaks_pending) {
      const pc::Pc::BreakAnswer answer = pc.take_break(break_callback);
      if (answer == pc::Pc::BreakAnswer::not_now) return;
      if (answer != pc::Pc::BreakAnswer::resume) {
        breaks_pending = 0;
        throw ProgramExit{0};
      }
    }
  }
  std::string err;
  std::vector<PortCheck> port_checks;
  std::vector<ModemIdentity> identities;
  SimConsole console;
  FolderFiles folder_files{options.folder};
  platform::FileTable files{folder_files};

  bool logging = false;
  std::vector<PortAccess> port_log;
  uint64_t accesses_since_event = 0;

  void count_access() {
    if (++accesses_since_event > STUCK_PORT_ACCESSES) {
      throw TimeLimitReached("the program spins on its ports at " + std::to_string(now) +
                             " ns without waiting");
    }
  }

  void push(Nanoseconds at, EventKind kind, uint32_t arg = 0) {
    events.push_back(Event{std::max(at, now), next_order++, arg, kind});
    std::push_heap(events.begin(), events.end(), Later{});
  }

  // A character started: on the wire as it starts, and its end is an event.
  void character_started() override {
    pacer.flush();
    const Nanoseconds turn = pacer.next_turn(now);
    if (turn != schedule::NEVER) push(turn, EventKind::line_turn);
  }

  void frame_changed() override {
    if (peer) peer->pc_divisor_changed(pc.uart.divisor());
  }

  // The wire as the pacer's line end: each byte reaches the far end one character time after the
  // one before it has, at the divisor it was started with; nothing is ever held back.
  bool is_open() const override { return true; }
  int held() override { return static_cast<int>(on_the_wire); }
  // The far end's bytes come as events.
  long read(uint8_t*, size_t) override { return line_gone ? -1 : 0; }
  long write(const uint8_t* bytes, size_t count) override {
    if (line_gone) return -1;
    for (size_t i = 0; i < count; ++i) {
      line_from_pc_free_at = std::max(now, line_from_pc_free_at) + pc.uart.character_time_ns();
      ++on_the_wire;
      push(line_from_pc_free_at, EventKind::byte_from_pc, bytes[i] | uint32_t{pc.uart.divisor()} << 8);
    }
    return static_cast<long>(count);
  }

  // The keyboard's next key comes when the schedule says it is due.
  void plan_key_feed() {
    const Nanoseconds at = keys.next(pc);
    if (at == schedule::NEVER || feed_scheduled) return;
    feed_scheduled = true;
    push(at, EventKind::keyboard_feed);
  }

  void process(const Event& e) {
    switch (e.kind) {
      case EventKind::timer_tick:
        ticks += timetable.due(pc, now);
        push(timetable.next(), EventKind::timer_tick);
        break;
      case EventKind::line_turn:
        pacer.turn_at(now);
        pacer.serve(now, false);
        pacer.end_turn();
        break;
      case EventKind::byte_from_pc: {
        const SentByte done{static_cast<uint8_t>(e.arg & 0xFF), static_cast<uint16_t>(e.arg >> 8), now};
        --on_the_wire;
        sent.push_back(done);
        if (peer && !line_gone) peer->byte_from_pc(done.byte, done.divisor);
        break;
      }
      case EventKind::byte_to_pc: {
        const uint8_t byte = static_cast<uint8_t>(e.arg & 0xFF);
        const uint16_t divisor = static_cast<uint16_t>(e.arg >> 8);
        if (line_gone) break;
        if (divisor == pc.uart.divisor()) {
          pc.receive(byte);
        } else {
          pc.receive(garble(byte, divisor, pc.uart.divisor()), true);
        }
        break;
      }
      case EventKind::key_press:
        --keys_scheduled;
        keys.add(static_cast<uint8_t>(e.arg));
        if (!keys.feed(pc, now)) plan_key_feed();
        break;
      case EventKind::keyboard_feed:
        feed_scheduled = false;
        keys.feed(pc, now);
        break;
      case EventKind::break_press: ++breaks_pending; break;
      case EventKind::action: {
        std::function<void()> action = std::move(actions[e.arg]);
        actions[e.arg] = nullptr;
        free_actions.push_back(e.arg);
        action();
        break;
      }
    }
  }

  // Takes the next event off the heap and runs it, then serves what it made due.
  void advance() {
    const Event e = events.front();
    if (e.at > options.time_limit) {
      throw TimeLimitReached("virtual time passed the time limit at " + std::to_string(now) + " ns");
    }
    std::pop_heap(events.begin(), events.end(), Later{});
    events.pop_back();
    now = e.at;
    accesses_since_event = 0;
    process(e);
    run_breaks();
  }

  // The way out: the program is gone, so nothing is delivered any more, but the UART still shifts
  // out what the program had handed to THR and TSR, each character in its time on the wire.
  void finish_line() {
    pacer.main_line_at(now);
    pacer.finish();
    while (on_the_wire > 0 && !events.empty()) advance();
  }

  void close_files() { files.close_all(); }
};

SimMachine::SimMachine() : SimMachine(Options{}) {}

SimMachine::SimMachine(Options options) : s_(std::make_unique<Simulation>(std::move(options))) {
  s_->push(s_->timetable.next(), EventKind::timer_tick);
  platform::set_active_machine(this);
}

SimMachine::~SimMachine() {
  s_->close_files();
  platform::set_active_machine(nullptr);
}

int SimMachine::run(const std::function<int()>& program) {
  const int code = step(program);
  s_->finish_line();
  return code;
}

int SimMachine::step(const std::function<int()>& program) {
  int code = 0;
  try {
    code = program();
  } catch (const ProgramExit& e) {
    code = e.code;
  }
  s_->close_files();
  return code;
}

// ---- Virtual time ------------------------------------------------------------------------------

Nanoseconds SimMachine::now() const { return s_->now; }
uint64_t SimMachine::ticks() const { return s_->ticks; }

void SimMachine::run_until(Nanoseconds at) {
  Simulation& s = *s_;
  while (!s.events.empty() && s.events.front().at <= at) s.advance();
  if (at > s.options.time_limit) throw TimeLimitReached("run_until past the time limit");
  s.now = std::max(s.now, at);
}

void SimMachine::schedule(Nanoseconds at, std::function<void()> action) {
  Simulation& s = *s_;
  uint32_t slot;
  if (!s.free_actions.empty()) {
    slot = s.free_actions.back();
    s.free_actions.pop_back();
    s.actions[slot] = std::move(action);
  } else {
    slot = static_cast<uint32_t>(s.actions.size());
    s.actions.push_back(std::move(action));
  }
  s.push(at, EventKind::action, slot);
}

// ---- The serial line ---------------------------------------------------------------------------

void SimMachine::attach_peer(LinePeer* peer) { s_->peer = peer; }

void SimMachine::send_to_pc(uint8_t byte, uint16_t divisor) {
  Simulation& s = *s_;
  const Nanoseconds start = std::max(s.now, s.line_to_pc_free_at);
  s.line_to_pc_free_at = start + character_time(divisor);
  s.push(s.line_to_pc_free_at, EventKind::byte_to_pc, static_cast<uint32_t>(byte) | uint32_t{divisor} << 8);
}

void SimMachine::send_to_pc(uint8_t byte) { send_to_pc(byte, s_->pc.uart.divisor()); }

void SimMachine::hang_up_line_at(Nanoseconds at) {
  schedule(at, [this] { s_->line_gone = true; });
}
bool SimMachine::serial_device_gone() { return s_->line_gone; }
uint16_t SimMachine::pc_divisor() const { return s_->pc.uart.divisor(); }
const std::vector<SimMachine::SentByte>& SimMachine::sent() const { return s_->sent; }

// ---- The keyboard ------------------------------------------------------------------------------

void SimMachine::type_keys(const std::string& keys) { type_keys_at(s_->now, keys); }

void SimMachine::type_keys_at(Nanoseconds at, const std::string& keys) {
  for (char key : keys) {
    s_->push(at, EventKind::key_press, static_cast<uint8_t>(key));
    ++s_->keys_scheduled;
  }
}

void SimMachine::close_input() { s_->input_ended = true; }
void SimMachine::press_break_at(Nanoseconds at) { s_->push(at, EventKind::break_press); }
uint8_t SimMachine::break_checking() const { return s_->break_checking; }

bool SimMachine::input_closed() {
  const Simulation& s = *s_;
  return s.input_ended && s.keys_scheduled == 0 && s.keys.empty() && !s.pc.kbc.obf;
}

// ---- Console -----------------------------------------------------------------------------------

const std::string& SimMachine::out() const { return s_->console.out; }

std::string SimMachine::take_out() {
  std::string taken;
  taken.swap(s_->console.out);
  return taken;
}

const Screen& SimMachine::screen() const { return s_->console.screen; }
platform::Console& SimMachine::console() { return s_->console; }
const std::string& SimMachine::err() const { return s_->err; }
const std::vector<SimMachine::PortCheck>& SimMachine::port_checks() const { return s_->port_checks; }
const std::vector<ModemIdentity>& SimMachine::identities() const { return s_->identities; }
void SimMachine::modem_identity(const ModemIdentity& identity) { s_->identities.push_back(identity); }

// ---- DOS ---------------------------------------------------------------------------------------

void SimMachine::set_break_checking(uint8_t on) { s_->break_checking = on ? 1 : 0; }
void SimMachine::install_break_callback(BreakCallback callback) { s_->break_callback = callback; }

void SimMachine::exit_with_code(uint8_t code) {
  s_->close_files();
  throw ProgramExit{code};
}

bool SimMachine::port_may_be_used(uint16_t base_address, uint8_t irq) {
  s_->port_checks.push_back(PortCheck{base_address, irq, s_->console.out.size()});
  if (s_->options.refusal.empty()) return true;
  error_line(s_->options.refusal.c_str());
  return false;
}

void SimMachine::error_line(const char* text) {
  s_->err += text;
  s_->err += '\n';
}

FileHandle SimMachine::file_open(const char* name) { return s_->files.open(name); }
int SimMachine::file_read_byte(FileHandle file) { return s_->files.read_byte(file); }
void SimMachine::file_close(FileHandle file) { s_->files.close(file); }

// ---- PC hardware -------------------------------------------------------------------------------

uint8_t SimMachine::port_in(uint16_t port) {
  Simulation& s = *s_;
  s.count_access();
  const uint8_t value = s.pc.port_in(port);
  if (s.logging) s.port_log.push_back(PortAccess{false, port, value, s.now});
  // The keyboard sends its next key once the controller's buffer has been read.
  if (port == KBC_DATA) {
    s.keys.controller_read(s.now);
    s.plan_key_feed();
  }
  return value;
}

void SimMachine::port_out(uint16_t port, uint8_t value) {
  Simulation& s = *s_;
  s.count_access();
  if (s.logging) s.port_log.push_back(PortAccess{true, port, value, s.now});
  s.pacer.main_line_at(s.now);
  s.pc.port_out(port, value);
}

void SimMachine::interrupts_off() { s_->pc.cli(); }
void SimMachine::interrupts_on() { s_->pc.sti(); }
CpuFlags SimMachine::save_flags_interrupts_off() { return s_->pc.pushf_cli(); }
void SimMachine::restore_flags(CpuFlags flags) { s_->pc.popf(flags); }

void SimMachine::wait_for_interrupt() {
  Simulation& s = *s_;
  while (!s.pc.served_since_last_wait()) s.advance();
  // What falls due at the same instant is served before the main line goes on, as a PC takes an
  // interrupt still pending right after the return from the one before.
  while (!s.events.empty() && s.events.front().at == s.now) s.advance();
}

pc::Pc& SimMachine::pc() { return s_->pc; }
bool SimMachine::interrupt_flag() const { return s_->pc.interrupt_flag; }
uint64_t SimMachine::interrupts_served() const { return s_->pc.served.load(); }

// ---- Port log ----------------------------------------------------------------------------------

void SimMachine::log_ports(bool on) { s_->logging = on; }
const std::vector<PortAccess>& SimMachine::port_log() const { return s_->port_log; }
void SimMachine::clear_port_log() { s_->port_log.clear(); }

}  // namespace sim
