#include "platform/host/host_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/console.h"
#include "platform/host/realtime_class.h"
#include "platform/host/serial_device.h"
#include "platform/host/wire_trace.h"
#include "platform/pc_ports.h"
#include "platform/shown_name.h"
#include "platform/schedule/line_pacer.h"
#include "platform/schedule/schedule.h"
#include "platform/uart_regs.h"

namespace host {

namespace {

using schedule::Nanoseconds;
using schedule::NEVER;
constexpr Nanoseconds NS_PER_SECOND = 1000000000ull;

constexpr CpuFlags FLAG_IF = 0x0200;  // the interrupt flag's bit in the x86 FLAGS word

// The line's time may trail the clock by a batch (the device's strategy) and this much more, for a
// wake-up that comes late on a busy machine.
constexpr Nanoseconds LATE_LIMIT = 3000000;

// The machine could not be set up (a descriptor, the signal mask): no code of the
// program's own, so no run's outcome is mistaken for it (sysexits' EX_OSERR).
constexpr int EXIT_START_FAILED = 71;

// At the end of a run, the device's time to take and send the characters the UART still held, beyond
// their own character times; and how often it is looked at meanwhile.
constexpr Nanoseconds FINISH_SLACK = 50000000;
constexpr Nanoseconds FINISH_POLL = 1000000;

constexpr size_t READ_CHUNK = 512;

Nanoseconds monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Nanoseconds>(t.tv_sec) * NS_PER_SECOND + static_cast<Nanoseconds>(t.tv_nsec);
}

timespec to_timespec(Nanoseconds ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / NS_PER_SECOND);
  t.tv_nsec = static_cast<long>(ns % NS_PER_SECOND);
  return t;
}

void write_line(int fd, const std::string& line) { write_all(fd, line.data(), line.size()); }

std::string signal_name(int signal_number) {
  if (signal_number == SIGHUP) return "SIGHUP (the terminal went away)";
  const char* abbreviation = sigabbrev_np(signal_number);
  if (abbreviation != nullptr) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(signal_number);
}

// Signals whose default ends the process and that come from outside: each ends the run through
// the way out, so the terminal and the device are given back. Faults the process raises itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are left to their default.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGHUP,   SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGSTKFLT, SIGPWR};

// A signal the process was started with ignored (nohup, trap '' in a shell) stays ignored: the
// user chose it. One with a handler of someone else's (a sanitizer's runtime) is left to it.
bool left_at_default(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_DFL;
}

struct OpenFile {
  int fd = -1;
  uint8_t buffer[READ_CHUNK] = {};
  size_t position = 0;
  size_t length = 0;
};

}  // namespace

// Everything below the Machine interface, on the process's one thread: the main line, and the turns
// it serves where it waits.
struct HostMachine::State final : pc::UartLine, schedule::LineEnd {
  explicit State(Options o)
      : options(std::move(o)),
        console(Console::Options{options.input_fd, options.output_fd, options.terminal}) {}

  Options options;
  pc::Pc pc;
  Console console;
  SerialDevice device;
  std::string problem_told;  // the last reason told for the device
  WireTrace trace;           // MFW_TRACE
  RealtimeClass realtime;    // from the port's take-over to the way out
  std::string line_path;     // the device opened
  bool fault_told = false;   // its failure during the run has been told
  // A turn is being served: handlers and the break callback run inside one, and only there, so a
  // handler comes between two steps of the main line only where it waits, as on the PC.
  bool in_turn = false;

  bool uart_mapped = false;
  bool line_is_open = false;

  // What is due when, given the monotonic clock.
  schedule::LinePacer pacer{pc, *this, LATE_LIMIT};
  schedule::Ticks ticks;
  schedule::KeyFeed keys;
  uint64_t tick_count = 0;

  // Keyboard.
  bool input_eof = false;
  bool closed = false;
  bool keys_inert = false;

  BreakCallback break_callback = nullptr;
  int breaks_pending = 0;  // SIGINTs read and not yet served
  uint8_t break_checking = 1;

  int timer_fd = -1;
  int signal_fd = -1;
  sigset_t caught{};
  sigset_t previous_mask{};
  bool mask_changed = false;
  sighandler_t previous_xfsz = SIG_DFL;
  bool xfsz_changed = false;
  bool shut_down = false;

  // Poll interest and the next deadline, computed at the end of each turn; replan when the main
  // line has changed them since.
  bool replan = false;
  short line_events = 0;
  bool input_wanted = false;
  Nanoseconds deadline = NEVER;

  std::vector<OpenFile> files;  // main line only; a handle is an index

  // ---- The line side of the UART -----------------------------------------------------------------

  void shift_started(uint8_t byte) override { pacer.shift_started(byte); }

  // ---- The device as the pacer's line end ---------------------------------------------------------

  bool is_open() const override { return device.is_open(); }
  int held() override { return device.bytes_held(); }

  long write(const uint8_t* bytes, size_t count) override {
    const ssize_t n = device.write(bytes, count);
    if (n > 0) {
      trace.sent(bytes, static_cast<size_t>(n));
      return n;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      tell_device_fault(errno == EIO ? "hung up" : std::string("write error: ") + std::strerror(errno));
      return -1;
    }
    return 0;
  }

  long read(uint8_t* bytes, size_t count) override {
    const ssize_t n = device.read(bytes, count);
    if (n > 0) {
      trace.received(bytes, static_cast<size_t>(n));
      return n;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // a pseudo-terminal whose master has closed, a device unplugged
      tell_device_fault(n == 0 || errno == EIO ? "hung up" : std::string("read error: ") + std::strerror(errno));
      return -1;
    }
    return 0;
  }

  void frame_changed() override {
    pacer.frame_changed();  // what was sent at the old rate goes before the change
    const uint16_t divisor = pc.uart.divisor();
    if (divisor != 0) set_line_rate(UART_CLOCK_RATE / divisor);
  }

  void set_line_rate(uint32_t bits_per_second) {
    device.set_bit_rate(bits_per_second);
    if (device.is_open()) trace.rate(bits_per_second);
  }

  std::string device_path(uint16_t base_address) const {
    return options.device.empty() ? find_tty_for_port(options.sysfs_tty, base_address) : options.device;
  }

  // The device failed during the run: told once, when it happens. The run itself goes on as the
  // program decides, with nothing on the line.
  void tell_device_fault(const std::string& what) {
    if (fault_told) return;
    fault_told = true;
    trace.note("line " + what);
    console.before_error_line(options.error_fd);
    write_line(options.error_fd, "mfw: serial device " + platform::shown_name(line_path) + " " + what + "\n");
  }

  // A reason already told before the question is not told again when the open meets it, also in
  // other words: a busy device's holder shows as its lock to the look and as its exclusive mode to
  // the open. The cause is the reason's first words ("in use", "permission denied").
  void tell_problem(const std::string& line, const std::string& path = "") {
    const auto cause = [&path](const std::string& told) {
      const std::string prefix = "mfw: cannot use serial device " + path + ": ";
      if (path.empty() || told.rfind(prefix, 0) != 0) return told;
      return told.substr(0, told.find_first_of(":;\n", prefix.size()));
    };
    if (cause(line) != cause(problem_told)) write_line(options.error_fd, line);
    problem_told = line;
  }

  bool port_may_be_used(uint16_t base_address) {
    const bool named = !options.device.empty();
    const std::string path = device_path(base_address);
    DeviceLook look;
    if (path.empty()) {
      tell_problem(missing_port_line(base_address));
    } else {
      write_line(options.error_fd, device_choice_line(path, named, base_address));
      look = look_at_device(path, named);
      if (!look.problem.empty()) tell_problem(look.problem, path);
    }
    if (!options.generated_image) return true;
    write_line(options.error_fd,
               "mfw: this build carries a generated demonstration image, not a maker's firmware\n");
    if (look.pseudo_terminal || options.demo_image_allowed) return true;
    const std::string where = path.empty() ? "a port that is not a pseudo-terminal" : platform::shown_name(path);
    write_line(options.error_fd, "mfw: refusing to download the demonstration image into " + where +
                                     ": only a pseudo-terminal such as modemsim's may take it; set "
                                     "MFW_DEMO_IMAGE=1 if this device leads to the simulator\n");
    return false;
  }

  void open_device(uint16_t base_address) {
    const bool named = !options.device.empty();
    const std::string path = device_path(base_address);
    if (path.empty()) {
      tell_problem(missing_port_line(base_address));
      return;
    }
    int error = 0;
    if (!device.open(path, &error)) {
      tell_problem(open_failure_line(path, error, named, device.holding()), path);
      return;
    }
    LineKind forced{};
    if (parse_line_kind(options.line_kind, &forced)) device.force_kind(forced);
    pacer.set_strategy(device.strategy());
    line_is_open = true;
    line_path = path;
    trace.device_opened(path, device.is_pseudo_terminal(), line_kind_name(device.kind()));
    if (pc.uart.divisor() != 0) set_line_rate(UART_CLOCK_RATE / pc.uart.divisor());
  }

  // A trace that cannot be written is told, and the run goes on without it.
  void start_trace() {
    if (options.trace.empty()) return;
    trace.on_failure([this](const std::string& reason) {
      console.before_error_line(options.error_fd, true);
      write_line(options.error_fd,
                 "mfw: the trace " + platform::shown_name(options.trace) + " stopped: " + reason + "; going on without it\n");
    });
    const std::string problem = trace.start(options.trace, options.trace_heading);
    if (!problem.empty()) {
      write_line(options.error_fd, "mfw: cannot write the trace " + platform::shown_name(options.trace) + ": " + problem +
                                       "; going on without it\n");
    }
  }

  void trace_end(uint8_t code) { trace.ended(code, options.outcome_text ? options.outcome_text(code) : ""); }

  void map_uart_if_selected(uint16_t port) {
    const PortSelection selected = options.port ? options.port() : PortSelection{COM2_BASE, COM2_IRQ};
    if (!pc.map_uart_if_addressed(port, selected.base_address, selected.irq)) return;
    uart_mapped = true;
    realtime.take(options.realtime);
    trace.note("scheduling " + realtime.description());
    open_device(selected.base_address);
  }

  void before_access(uint16_t port) {
    if (!in_turn) pacer.main_line_at(monotonic_now());
    if (!uart_mapped) map_uart_if_selected(port);
  }

  // ---- Interrupts ---------------------------------------------------------------------------------

  void update_keys_inert() {
    const bool locked = pc.keyboard_hooked();
    if (locked == keys_inert) return;
    keys_inert = locked;
    console.set_keys_inert(locked);
  }

  // Whether the next turn must come sooner than planned after the main line touched the devices.
  bool turn_needed() {
    return pacer.turn_needed(pc.pic.interrupt_pending() || keys.next(pc) != NEVER);
  }

  // The main line touched the devices with interrupts on, or turned them on again: the next turn
  // looks without waiting if that made something due.
  void after_main_line_change() {
    update_keys_inert();
    if (turn_needed()) replan = true;
  }

  // ---- The turns of the event loop ---------------------------------------------------------------

  void arm_timer() {
    itimerspec when{};
    when.it_value = to_timespec(ticks.next());
    timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  void run_ticks(Nanoseconds now) {
    const uint64_t raised = ticks.due(pc, now);
    if (raised == 0) return;
    tick_count += raised;
    arm_timer();
  }

  void read_keys() {
    uint8_t bytes[READ_CHUNK];
    const ssize_t n = ::read(options.input_fd, bytes, sizeof bytes);
    if (n > 0) {
      keys.add(bytes, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      input_eof = true;  // no key can come any more: stop listening
    }
  }

  void plan_next_turn(Nanoseconds now) {
    deadline = std::min(pacer.next_turn(now), keys.next(pc));
    if (pc.pic.interrupt_pending()) deadline = now;
    line_events = 0;
    if (pacer.wants_read()) line_events |= POLLIN;
    if (pacer.wants_write()) line_events |= POLLOUT;
    // Keys to drop are not worth a stop (SIGTTIN) in the background; a key the program waits for is.
    input_wanted = !input_eof && keys.empty() && !(keys_inert && console.input_in_background()) &&
                   !console.keys_left_alone();
  }

  // Takes the input's end once every key read before it has been through the controller.
  void note_input_closed() {
    if (input_eof && keys.empty() && !pc.kbc.obf) closed = true;
  }

  // A signal that ends runs ends it at once, whatever the main line holds; a SIGINT is kept for the
  // turn, where it runs as an interrupt. Returns the time to go on with.
  Nanoseconds read_signals(Nanoseconds now) {
    signalfd_siginfo info{};
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signal_number = static_cast<int>(info.ssi_signo);
      if (signal_number == SIGINT) {
        ++breaks_pending;
      } else if (signal_number == SIGCONT) {
        now = resumed();
      } else {
        end_on_signal(signal_number);
      }
    }
    return now;
  }

  // Continued after a stop: the time stopped is no time for the program, so the tick timetable
  // starts again from now, and the terminal gets our modes back from whoever had it meanwhile.
  Nanoseconds resumed() {
    const Nanoseconds now = monotonic_now();
    ticks.resume(now);
    arm_timer();
    console.resume();
    return now;
  }

  // More than one tick due at once: on a busy machine a late turn, or the process was stopped; a
  // stop's SIGCONT is already waiting by the time the clock is read after it.
  bool ticks_overdue(Nanoseconds now) const { return ticks.overdue(now); }

  // The break key: the callback runs as an interrupt would (with interrupts on, and off while it
  // runs), and its answer decides.
  void run_breaks() {
    if (!pc.interrupt_flag) return;
    for (; breaks_pending > 0; --breaks_pending) {
      if (break_callback == nullptr) end_on_signal(SIGINT);
      pc.interrupt_flag = false;
      const int16_t resume = break_callback();
      pc.interrupt_flag = true;
      pc.served.fetch_add(1, std::memory_order_release);
      if (resume == 0) end_here(0);
    }
  }

  // One turn: waits for the next event or deadline, then serves what is due.
  void serve_turn() {
    pollfd fds[6];
    nfds_t count = 0;
    fds[count++] = {timer_fd, POLLIN, 0};
    const nfds_t signal_slot = count;
    if (signal_fd >= 0) fds[count++] = {signal_fd, POLLIN, 0};
    const nfds_t line_slot = count;
    if (line_events != 0) fds[count++] = {device.fd(), line_events, 0};
    const nfds_t input_slot = count;
    if (input_wanted) fds[count++] = {options.input_fd, POLLIN, 0};
    const nfds_t output_slot = count;
    count += console.poll_output(fds + count);

    timespec timeout{};
    const timespec* wait = nullptr;
    if (replan) {
      replan = false;
      wait = &timeout;
    } else if (deadline != NEVER) {
      const Nanoseconds now = monotonic_now();
      timeout = to_timespec(deadline > now ? deadline - now : 0);
      wait = &timeout;
    }
    if (ppoll(fds, count, wait, nullptr) < 0 && errno != EINTR) return;

    in_turn = true;
    Nanoseconds now = monotonic_now();
    if (signal_fd >= 0 && (fds[signal_slot].revents || ticks_overdue(now))) now = read_signals(now);
    pacer.turn_at(now);
    if (output_slot < count) console.push_output();
    if (fds[0].revents) {
      uint64_t expirations = 0;
      (void)!::read(timer_fd, &expirations, sizeof expirations);
    }
    run_breaks();
    run_ticks(now);
    if (input_slot < output_slot && fds[input_slot].revents) read_keys();
    keys.feed(pc, now);
    // The device has a slot only when line_events asked for one; otherwise the input sits there.
    pacer.serve(now, line_slot < input_slot && (fds[line_slot].revents & (POLLIN | POLLHUP | POLLERR)));
    update_keys_inert();
    note_input_closed();
    plan_next_turn(now);
    pacer.end_turn();
    in_turn = false;
  }

  // The main line waits by serving turns until an interrupt has been served.
  void wait_on_main_line() {
    while (!pc.served_since_last_wait()) serve_turn();
  }

  // After the main line wrote to the console: while the reader lets the queue back up, the main line
  // waits, serving the turns. Not with interrupts off, when nothing could be served, nor inside a
  // turn: the queue takes it.
  void after_output() {
    while (!in_turn && pc.interrupt_flag && console.output_backed_up()) serve_turn();
  }

  // ---- The ways out -------------------------------------------------------------------------------

  // The way out: the program is gone, so nothing is delivered any more, but the UART still sends
  // what the program had handed to THR and TSR. Those characters go to the device at once, and it
  // gets a bounded time to take them and, on a real port, to send them (never tcdrain: on a
  // pseudo-terminal it waits for the far end to read).
  void finish_line() {
    pacer.finish();
    if (!device.is_open()) return;
    const auto waiting = [this] {
      return pacer.unwritten() + static_cast<size_t>(device.is_pseudo_terminal() ? 0 : device.output_queue());
    };
    const Nanoseconds limit = monotonic_now() + (waiting() + 1) * pc.uart.character_time_ns() + FINISH_SLACK;
    for (;;) {
      pacer.flush();
      if (waiting() == 0) return;
      const Nanoseconds now = monotonic_now();
      if (now >= limit) return;
      pollfd out{device.fd(), POLLOUT, 0};
      const timespec wait = to_timespec(std::min<Nanoseconds>(limit - now, FINISH_POLL));
      if (pacer.unwritten() == 0) {
        nanosleep(&wait, nullptr);  // the kernel sends; POLLOUT would not wait for that
      } else {
        ppoll(&out, 1, &wait, nullptr);
      }
    }
  }

  // At a normal end, standard output goes on waiting for its reader, however slow; a signal that
  // ends runs still ends it at once.
  void drain_console() {
    console.flush();
    while (console.output_waiting()) {
      pollfd fds[3];
      nfds_t count = console.poll_output(fds);
      if (signal_fd >= 0) fds[count++] = {signal_fd, POLLIN, 0};
      if (ppoll(fds, count, nullptr, nullptr) < 0 && errno != EINTR) return;
      signalfd_siginfo info{};
      while (signal_fd >= 0 && ::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal_number = static_cast<int>(info.ssi_signo);
        if (signal_number != SIGINT && signal_number != SIGCONT) end_on_signal(signal_number);
      }
      console.push_output();
    }
  }

  // In a hurry the terminal's modes come back first; otherwise the line's last characters go out
  // first, then standard output waits for its reader.
  void release_everything(bool in_a_hurry) {
    if (in_a_hurry) console.restore();
    finish_line();
    if (!in_a_hurry) drain_console();
    console.restore();
    device.release();
    line_is_open = false;
    realtime.give_back();
    for (OpenFile& f : files) {
      if (f.fd >= 0) ::close(f.fd);
      f.fd = -1;
    }
  }

  // A signal that ends runs, or a break with nobody to catch it: the terminal and the device are
  // given back, then the signal takes its ordinary course, so the parent sees how the run ended.
  [[noreturn]] void end_on_signal(int signal_number) {
    trace.ended(128 + signal_number, "ended by " + signal_name(signal_number));
    release_everything(true);
    console.before_error_line(options.error_fd, true);
    const std::string told = "mfw: ended by " + signal_name(signal_number) + "\n";
    write_bounded(options.error_fd, told.data(), told.size());
    ::signal(signal_number, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
  }

  // The run ends inside a turn (a handler or the break callback asked for it): the main line is
  // left where it waited, and the end waits for nobody.
  [[noreturn]] void end_here(uint8_t code) {
    trace_end(code);
    release_everything(true);
    _exit(code);
  }

  // A machine that cannot be set up gives the terminal back, says which call failed and why, and
  // ends the process before the program has done anything.
  [[noreturn]] void start_failed(const char* call) {
    const int error = errno;
    console.restore();
    if (mask_changed) sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    write_line(options.error_fd, std::string("mfw: cannot start: ") + call + ": " + std::strerror(error) + "\n");
    _exit(EXIT_START_FAILED);
  }

  void start_up(HostMachine* machine) {
    pc.uart.attach(this);
    pc.unmap_uart();
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd < 0) start_failed("timerfd_create");
    if (options.catch_signals) {
      sigemptyset(&caught);
      sigaddset(&caught, SIGCONT);
      if (left_at_default(SIGINT)) sigaddset(&caught, SIGINT);
      for (int signal_number : ENDING_SIGNALS) {
        if (left_at_default(signal_number)) sigaddset(&caught, signal_number);
      }
      for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        if (left_at_default(signal_number)) sigaddset(&caught, signal_number);
      }
      if (sigprocmask(SIG_BLOCK, &caught, &previous_mask) != 0) start_failed("sigprocmask");
      mask_changed = true;
      signal_fd = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
      if (signal_fd < 0) start_failed("signalfd");
      // A reader that went away, or a trace past the file-size limit, must not end the run with
      // the terminal left raw: the write fails instead, and is told.
      ::signal(SIGPIPE, SIG_IGN);
      previous_xfsz = ::signal(SIGXFSZ, SIG_IGN);
      xfsz_changed = true;
    }
    start_trace();
    const Nanoseconds start = monotonic_now();
    ticks.start(start);
    arm_timer();
    update_keys_inert();
    plan_next_turn(start);
    platform::set_active_machine(machine);
  }

  void shut() {
    if (shut_down) return;
    shut_down = true;
    release_everything(false);
    for (int* fd : {&timer_fd, &signal_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (mask_changed) sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    mask_changed = false;
    if (xfsz_changed) ::signal(SIGXFSZ, previous_xfsz);
    xfsz_changed = false;
  }
};

HostMachine::HostMachine() : HostMachine(Options{}) {}

HostMachine::HostMachine(Options options) : s_(std::make_unique<State>(std::move(options))) {
  s_->start_up(this);
}

HostMachine::~HostMachine() {
  shutdown();
  platform::set_active_machine(nullptr);
}

void HostMachine::shutdown() { s_->shut(); }

uint64_t HostMachine::ticks() const { return s_->tick_count; }
uint64_t HostMachine::interrupts_served() const { return s_->pc.served.load(); }
bool HostMachine::line_open() const { return s_->line_is_open; }
uint8_t HostMachine::break_checking() const { return s_->break_checking; }
std::string HostMachine::scheduling() const { return s_->realtime.description(); }

// ---- Console -------------------------------------------------------------------------------------

// The console never blocks: what the terminal or pipe does not take now is queued for the turns.
void HostMachine::stdout_write(const uint8_t* bytes, size_t count, platform::Origin origin) {
  s_->console.write(bytes, count, origin);
  s_->after_output();
}
void HostMachine::direct_write(uint8_t byte) {
  s_->console.write_direct(byte);
  s_->after_output();
}
void HostMachine::screen_echo(uint8_t c) {
  s_->console.echo(c);
  s_->after_output();
}
void HostMachine::screen_set_background(uint8_t colour) { s_->console.set_background(colour); }
void HostMachine::screen_set_attribute(uint8_t attribute) { s_->console.set_attribute(attribute); }
void HostMachine::screen_clear() {
  s_->console.clear();
  s_->after_output();
}
void HostMachine::screen_position(uint8_t column, uint8_t row) {
  s_->console.position(column, row);
  s_->after_output();
}
void HostMachine::screen_write(const char* text) {
  s_->console.write_at_cursor(text);
  s_->after_output();
}
void HostMachine::screen_restore_mode() {
  s_->console.restore_mode();
  s_->after_output();
}
void HostMachine::screen_cursor_shape(uint8_t shape) {
  s_->console.cursor_shape(shape);
  s_->after_output();
}
void HostMachine::stdout_flush() {
  s_->console.flush();
  s_->console.awaiting_key(s_->options.error_fd);  // read_key flushes before it waits
  s_->after_output();
}
bool HostMachine::input_closed() { return s_->closed; }

// ---- DOS -----------------------------------------------------------------------------------------

// Linux has no machine-wide break checking: the value is only kept.
void HostMachine::set_break_checking(uint8_t on) { s_->break_checking = on; }

void HostMachine::install_break_callback(BreakCallback callback) { s_->break_callback = callback; }

void HostMachine::exit_with_code(uint8_t code) {
  if (s_->in_turn) s_->end_here(code);
  s_->trace_end(code);
  shutdown();
  std::exit(code);
}

bool HostMachine::port_may_be_used(uint16_t base_address, uint8_t) { return s_->port_may_be_used(base_address); }

void HostMachine::error_line(const char* text) {
  s_->console.before_error_line(s_->options.error_fd);
  write_line(s_->options.error_fd, std::string(text) + "\n");
}
void HostMachine::mark_phase(const char* name) { s_->trace.phase(name); }

FileHandle HostMachine::file_open(const char* name) {
  // Only a regular file counts, as on DOS, where opening a directory fails; O_NONBLOCK keeps a FIFO
  // of that name from holding the open until a writer comes.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NO_FILE;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    ::close(fd);
    return NO_FILE;
  }
  auto& files = s_->files;
  auto free_slot = std::find_if(files.begin(), files.end(), [](const OpenFile& f) { return f.fd < 0; });
  if (free_slot == files.end()) free_slot = files.insert(files.end(), OpenFile{});
  free_slot->fd = fd;
  free_slot->position = 0;
  free_slot->length = 0;
  return static_cast<FileHandle>(free_slot - files.begin());
}

int HostMachine::file_read_byte(FileHandle file) {
  if (file < 0 || static_cast<size_t>(file) >= s_->files.size()) return -1;
  OpenFile& f = s_->files[static_cast<size_t>(file)];
  if (f.fd < 0) return -1;
  if (f.position == f.length) {
    ssize_t n;
    do {
      n = ::read(f.fd, f.buffer, sizeof f.buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    f.position = 0;
    f.length = static_cast<size_t>(n);
  }
  return f.buffer[f.position++];
}

void HostMachine::file_close(FileHandle file) {
  if (file < 0 || static_cast<size_t>(file) >= s_->files.size()) return;
  OpenFile& f = s_->files[static_cast<size_t>(file)];
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

// ---- PC hardware ---------------------------------------------------------------------------------

// The devices move only here and in the turns. With interrupts on, what the access made due is
// served at the main line's next wait.
uint8_t HostMachine::port_in(uint16_t port) {
  s_->before_access(port);
  const uint8_t value = s_->pc.port_in(port);
  if (port == KBC_DATA) s_->keys.controller_read(monotonic_now());
  if (!s_->in_turn && s_->pc.interrupt_flag) s_->after_main_line_change();
  return value;
}

void HostMachine::port_out(uint16_t port, uint8_t value) {
  s_->before_access(port);
  s_->pc.port_out(port, value);
  if (!s_->in_turn && s_->pc.interrupt_flag) s_->after_main_line_change();
}

void HostMachine::interrupts_off() { s_->pc.interrupt_flag = false; }

void HostMachine::interrupts_on() {
  // A handler never turns interrupts on: it runs whole, as on the PC.
  if (s_->in_turn || s_->pc.interrupt_flag) return;
  s_->pc.interrupt_flag = true;
  s_->after_main_line_change();
}

CpuFlags HostMachine::save_flags_interrupts_off() {
  const CpuFlags flags = s_->pc.interrupt_flag ? FLAG_IF : 0;
  s_->pc.interrupt_flag = false;
  return flags;
}

void HostMachine::restore_flags(CpuFlags flags) {
  if (flags & FLAG_IF) {
    interrupts_on();
  } else {
    interrupts_off();
  }
}

void HostMachine::wait_for_interrupt() {
  if (s_->in_turn) return;  // a handler waiting for an interrupt would wait for itself
  s_->wait_on_main_line();
}

pc::Pc& HostMachine::pc() { return s_->pc; }

}  // namespace host
