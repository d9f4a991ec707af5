#include "platform/realtime/realtime_machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/demo_image_text.h"
#include "platform/pc_ports.h"
#include "platform/realtime/line_sentences.h"
#include "platform/realtime/run_sentences.h"
#include "platform/shown_name.h"
#include "platform/uart_regs.h"

namespace realtime {

namespace {

// At the end of a run, the device's time to take and send the characters the UART still held,
// beyond their own character times; and how often it is looked at meanwhile.
constexpr Nanoseconds FINISH_SLACK = 50000000;
constexpr Nanoseconds FINISH_POLL = 1000000;

constexpr size_t KEYS_AT_ONCE = 512;

}  // namespace

RealtimeMachine::RealtimeMachine(Ends ends, Options options)
    : ends_(ends),
      options_(std::move(options)),
      observer_(options_.observer != nullptr ? *options_.observer : no_observer_),
      pacer_(pc_, line_, options_.late_limit) {
  pc_.uart.attach(&pacer_);  // the pacer is the UART's line
  pc_.unmap_uart();
  start_trace();
  const Nanoseconds start = ends_.clock.now();
  observer_.started(start);
  ticks_.start(start);
  update_keys_inert();
  plan_next_turn(start);
  platform::set_active_machine(this);
}

RealtimeMachine::~RealtimeMachine() {
  shutdown();
  trace_.close();  // a machine that ends without an exit code (a test's) still writes out its trace
  platform::set_active_machine(nullptr);
}

void RealtimeMachine::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  release_everything(false);
}

// ---- Telling the user ----------------------------------------------------------------------------

void RealtimeMachine::tell(const std::string& line) { ends_.console.write_error(line, false); }

// A reason already told before the question is not told again when the open meets it, also in
// other words: a busy device's holder shows as its lock to the look and as its exclusive mode to
// the open.
void RealtimeMachine::tell_problem(const LineReason& reason, uint16_t base_address) {
  if (!same_cause(reason, problem_told_)) tell(problem_sentence(reason, base_address));
  problem_told_ = reason;
}

// A trace that cannot be written is told, and the run goes on without it.
void RealtimeMachine::start_trace() {
  if (options_.trace.empty()) return;
  const std::string shown = platform::shown_name(options_.trace);
  trace_.on_failure([this, shown](wire::WireTrace::Stop why, const std::string& reason) {
    ends_.console.before_error_line(true);
    if (why == wire::WireTrace::Stop::fell_behind)
      tell("mfw: the trace " + shown + " could not keep up; going on without it\n");
    else
      tell("mfw: the trace " + shown + " stopped: " + reason + "; going on without it\n");
  });
  const std::string problem = trace_.start(options_.trace, options_.trace_heading);
  if (!problem.empty())
    tell("mfw: cannot write the trace " + shown + ": " + problem + "; going on without it\n");
}

// After the line's last characters and the console: the trace's end is its last line, and the
// record holds the whole run. The trace then gets a bounded time to take what it still holds.
void RealtimeMachine::run_ended(int code, const std::string& message, const std::string& signal,
                                bool in_a_hurry) {
  trace_.ended(code, message);
  observer_.ended(ends_.clock.now(), code, message, signal);
  trace_.close(in_a_hurry ? wire::WireTrace::HURRIED_CLOSE_LIMIT : wire::WireTrace::CLOSE_LIMIT);
}

void RealtimeMachine::mark_phase(const char* name) {
  trace_.phase(name);
  observer_.phase(ends_.clock.now(), name);
}

// A modem refused for its platform or country says what it is, so a wrong modem is told from a
// wrong firmware without a trace.
void RealtimeMachine::modem_identity(const ModemIdentity& identity) {
  trace_.note(identity_words(identity, options_.accepted));
  observer_.identity(identity);
  const std::string refusal = refusal_line(identity, options_.accepted);
  if (refusal.empty()) return;
  ends_.console.before_error_line(false);
  tell(refusal);
}

// The device failed during the run: told once, when it happens. The run itself goes on as the
// program decides, with nothing on the line.
void RealtimeMachine::tell_device_fault(LineFault fault, const char* direction, const std::string& reason) {
  if (fault_told_) return;
  fault_told_ = true;
  const std::string what =
      fault == LineFault::hung_up ? std::string("hung up") : std::string(direction) + " error: " + reason;
  trace_.note("line " + what);
  ends_.console.before_error_line(false);
  tell("mfw: serial device " + platform::shown_name(ends_.line.facts().name) + " " + what + "\n");
}

// ---- The line ------------------------------------------------------------------------------------

bool RealtimeMachine::Line::is_open() const { return m_.ends_.line.facts().open; }
int RealtimeMachine::Line::held() { return m_.ends_.line.held(); }

long RealtimeMachine::Line::write(const uint8_t* bytes, size_t count) {
  const LineIo io = m_.ends_.line.write(bytes, count);
  if (io.fault != LineFault::none) {
    m_.tell_device_fault(io.fault, "write", io.reason);
    return -1;
  }
  if (io.count > 0) {
    m_.trace_.sent(bytes, static_cast<size_t>(io.count));
    m_.observer_.sent(m_.ends_.clock.now(), static_cast<size_t>(io.count));
  }
  return io.count;
}

long RealtimeMachine::Line::read(uint8_t* bytes, size_t count) {
  const LineIo io = m_.ends_.line.read(bytes, count);
  if (io.fault != LineFault::none) {
    m_.tell_device_fault(io.fault, "read", io.reason);
    return -1;
  }
  if (io.count > 0) {
    m_.trace_.received(bytes, static_cast<size_t>(io.count));
    m_.observer_.received(m_.ends_.clock.now(), bytes, static_cast<size_t>(io.count));
  }
  return io.count;
}

void RealtimeMachine::set_line_rate() {
  const uint32_t rate = bit_rate(pc_.uart.divisor());
  if (rate == 0 || !ends_.line.facts().open) return;
  ends_.line.set_rate(rate);
  trace_.rate(rate);
  observer_.rate(rate);
}

bool RealtimeMachine::port_may_be_used(uint16_t base_address, uint8_t irq) {
  selected_base_ = base_address;
  selected_irq_ = irq;
  const LineLook look = ends_.line.look(base_address);
  const std::string choice = choice_sentence(look.reason, base_address);
  if (!choice.empty()) tell(choice);
  if (look.reason.cause != LineCause::none) tell_problem(look.reason, base_address);
  if (!options_.generated_image) return true;
  tell(std::string(demo_image_text::CARRIED) + "\n");
  if (look.simulator || options_.demo_image_allowed) return true;
  tell(refusal_sentence(look.reason));
  return false;
}

// A question that went where the keyboard's user cannot see it is told once on standard error.
void RealtimeMachine::key_awaited() {
  if (ends_.console.awaiting_key()) tell(run_sentence({RunCause::question_elsewhere, "", ""}));
}

void RealtimeMachine::error_line(const char* text) {
  ends_.console.before_error_line(false);
  tell(std::string(text) + "\n");
}

void RealtimeMachine::map_uart_if_selected(uint16_t port) {
  if (!pc_.map_uart_if_addressed(port, selected_base_, selected_irq_)) return;
  uart_mapped_ = true;
  ends_.clock.take_priority();
  trace_.note("scheduling " + ends_.clock.scheduling());
  const LineReason problem = ends_.line.open(selected_base_);
  if (problem.cause != LineCause::none) {
    tell_problem(problem, selected_base_);
    return;
  }
  pacer_.set_strategy(ends_.line.facts().strategy);
  trace_.device_opened(ends_.line.facts().name, ends_.line.facts().pseudo_terminal, ends_.line.facts().kind);
  observer_.line_opened(ends_.line.facts().name, ends_.line.facts().kind);
  set_line_rate();
}

void RealtimeMachine::before_access(uint16_t port) {
  if (!in_turn_) pacer_.main_line_at(ends_.clock.now());
  if (!uart_mapped_) map_uart_if_selected(port);
}

// ---- The main line -------------------------------------------------------------------------------

// The devices move only here and in the turns. With interrupts on, what the access made due is
// served at the main line's next wait.
uint8_t RealtimeMachine::port_in(uint16_t port) {
  before_access(port);
  const uint8_t value = pc_.port_in(port);
  if (port == KBC_DATA) keys_.controller_read(ends_.clock.now());
  if (!in_turn_ && pc_.interrupt_flag) after_main_line_change();
  return value;
}

void RealtimeMachine::port_out(uint16_t port, uint8_t value) {
  before_access(port);
  pc_.port_out(port, value);
  if (!in_turn_ && pc_.interrupt_flag) after_main_line_change();
}

void RealtimeMachine::interrupts_on() {
  const bool was_on = pc_.interrupt_flag;
  pc_.sti();
  if (!in_turn_ && !was_on) after_main_line_change();
}

void RealtimeMachine::restore_flags(CpuFlags flags) {
  const bool was_on = pc_.interrupt_flag;
  pc_.popf(flags);
  if (!in_turn_ && !was_on && pc_.interrupt_flag) after_main_line_change();
}

void RealtimeMachine::update_keys_inert() {
  const bool locked = pc_.keyboard_hooked();
  if (locked == keys_inert_) return;
  keys_inert_ = locked;
  ends_.console.set_keys_inert(locked);
}

// The main line touched the devices with interrupts on, or turned them on again: the next turn
// looks without waiting if that made something due sooner than planned.
void RealtimeMachine::after_main_line_change() {
  update_keys_inert();
  if (pacer_.turn_needed(pc_.pic.interrupt_pending() || keys_.next(pc_) != NEVER)) replan_ = true;
}

void RealtimeMachine::wait_for_interrupt() {
  if (in_turn_) return;  // a handler waiting for an interrupt would wait for itself
  wait_on_main_line();
}

// The main line waits by serving turns until an interrupt has been served.
void RealtimeMachine::wait_on_main_line() {
  while (!pc_.served_since_last_wait()) serve_turn();
}

// After the main line wrote to the console: while the reader lets the queue back up, the main line
// waits, serving the turns. Not with interrupts off, when nothing could be served, nor inside a
// turn: the queue takes it.
void RealtimeMachine::console_written() {
  while (!in_turn_ && pc_.interrupt_flag && ends_.console.output() == OutputQueue::backed_up) serve_turn();
}

// Every key read before the input's end has been through the controller.
bool RealtimeMachine::input_closed() { return input_ended_ && keys_.empty() && !pc_.kbc.obf; }

// ---- The turns -----------------------------------------------------------------------------------

// One turn: waits for the next event or deadline, then serves what is due in one fixed order.
void RealtimeMachine::serve_turn() {
  const Nanoseconds deadline = replan_ ? 0 : deadline_;
  replan_ = false;
  const Ready ready = ends_.clock.wait(deadline, want_);

  in_turn_ = true;
  Nanoseconds now = ends_.clock.now();
  // More than one tick due at once: a late turn, or the process was stopped; a stop's resume is
  // already waiting by the time the clock is read after it.
  if (ready.requests || ticks_.overdue(now)) take_requests(&now);
  pacer_.turn_at(now);
  if (ready.console) ends_.console.push_output();
  pc_.main_line_waits();
  run_breaks();
  tick_count_ += ticks_.due(pc_, now);
  if (ready.keys) read_keys();
  keys_.feed(pc_, now);
  pacer_.serve(now, ready.line);
  update_keys_inert();
  plan_next_turn(now);
  pacer_.end_turn();
  in_turn_ = false;
}

// A request to end ends the run at once, whatever the main line holds; a break is kept for the
// turn, where it runs as an interrupt. A hang-up ends the run while nothing has been taken over, and
// is a break from the port's take-over on: the run goes on to its verdict. After a stop, the time
// stopped is no time for the program, and the console gets our modes back from whoever had it
// meanwhile; a resume that follows no stop (the clock shows no time lost) leaves the ticks alone, or
// a continue every few ticks would stretch every limit.
void RealtimeMachine::take_requests(Nanoseconds* now) {
  for (Request r = ends_.clock.take_request(); r.kind != RequestKind::none; r = ends_.clock.take_request()) {
    switch (r.kind) {
      case RequestKind::hang_up:
        if (!uart_mapped_) end_on_request(r);
        hang_up_taken_as_break(r);
        observer_.hangup_outlived();
        [[fallthrough]];
      case RequestKind::break_key:
        ++breaks_pending_;
        break_request_ = r;
        break;
      case RequestKind::resumed:
        *now = ends_.clock.now();
        if (ticks_.overdue(*now)) ticks_.resume(*now);
        ends_.console.resume();
        break;
      case RequestKind::end: end_on_request(r);
      case RequestKind::none: break;
    }
  }
}

// Said once, where it can still be read (a log on standard error); a terminal that has gone takes
// nothing, and that is no fault.
void RealtimeMachine::hang_up_taken_as_break(const Request& request) {
  if (hang_up_told_) return;
  hang_up_told_ = true;
  trace_.note(request.name + ": the run goes on to its end");
  ends_.console.before_error_line(true);
  ends_.console.write_error("mfw: " + request.name + "; the run goes on to its end\n", true);
}

// The break key: the callback runs as an interrupt would, and its answer decides. With nobody to
// catch it, the run ends as the break would have ended it without us.
void RealtimeMachine::run_breaks() {
  for (; breaks_pending_ > 0; --breaks_pending_) {
    switch (pc_.take_break(break_callback_)) {
      case pc::Pc::BreakAnswer::not_now: return;
      case pc::Pc::BreakAnswer::resume: break;
      case pc::Pc::BreakAnswer::end: end_here(0);
      case pc::Pc::BreakAnswer::nobody: end_on_request(break_request_);
    }
  }
}

void RealtimeMachine::read_keys() {
  uint8_t bytes[KEYS_AT_ONCE];
  bool ended = false;
  keys_.add(bytes, ends_.console.read_keys(bytes, sizeof bytes, &ended));
  if (ended) input_ended_ = true;  // no key can come any more: stop listening
}

void RealtimeMachine::plan_next_turn(Nanoseconds now) {
  deadline_ = std::min({ticks_.next(), pacer_.next_turn(now), keys_.next(pc_)});
  if (pc_.pic.interrupt_pending()) deadline_ = now;
  want_ = Want{};
  want_.requests = true;
  want_.line_read = pacer_.wants_read();
  want_.line_write = pacer_.wants_write();
  // A key the program waits for is worth a stop in the background; the console says when inert ones are not.
  want_.keys = !input_ended_ && keys_.empty() && ends_.console.keys_worth_reading();
  want_.console = ends_.console.output() != OutputQueue::empty;
}

// ---- The ways out --------------------------------------------------------------------------------

// The way out: the program is gone, so nothing is delivered any more, but the UART still sends what
// the program had handed to THR and TSR. Those characters go to the device at once, and it gets a
// bounded time to take them and, on a real port, to send them.
void RealtimeMachine::finish_line() {
  pacer_.finish();
  if (!ends_.line.facts().open) return;
  const auto waiting = [this] { return pacer_.unwritten() + ends_.line.unsent(); };
  const Nanoseconds limit = ends_.clock.now() + (waiting() + 1) * pc_.uart.character_time_ns() + FINISH_SLACK;
  for (;;) {
    pacer_.flush();
    if (waiting() == 0) return;
    const Nanoseconds now = ends_.clock.now();
    if (now >= limit) return;
    Want want;
    want.line_write = pacer_.unwritten() > 0;  // otherwise the device sends; nothing to wait for
    ends_.clock.wait(std::min(limit, now + FINISH_POLL), want);
  }
}

// At a normal end, standard output goes on waiting for its reader, however slow; a request to end
// still ends it at once.
void RealtimeMachine::drain_console() {
  ConsoleEnd& console = ends_.console;
  ends_.screen.flush();
  while (console.output() != OutputQueue::empty) {
    Want want;
    want.requests = true;
    want.console = true;
    if (ends_.clock.wait(NEVER, want).requests) {
      for (Request r = ends_.clock.take_request(); r.kind != RequestKind::none;
           r = ends_.clock.take_request()) {
        if (r.kind == RequestKind::end) end_on_request(r);
      }
    }
    console.push_output();
  }
}

// In a hurry the console's modes come back first; otherwise the line's last characters go out
// first, then standard output waits for its reader.
void RealtimeMachine::release_everything(bool in_a_hurry) {
  ConsoleEnd& console = ends_.console;
  if (in_a_hurry) console.restore();
  finish_line();
  if (!in_a_hurry) drain_console();
  console.restore();
  ends_.line.release();
  ends_.clock.give_back_priority();
  files_.close_all();
}

// An end requested from outside, or a break with nobody to catch it: the console and the device
// are given back, then the request takes its ordinary course, so the parent sees how the run ended.
void RealtimeMachine::end_on_request(const Request& request) {
  shut_down_ = true;
  release_everything(true);
  // The signal's own name for the record, without the words that explain it ("SIGHUP (the ...").
  const std::string signal =
      request.name.rfind("SIG", 0) == 0 ? request.name.substr(0, request.name.find(' ')) : request.name;
  run_ended(128 + request.number, "ended by " + request.name, signal, true);
  ends_.console.before_error_line(true);
  ends_.console.write_error("mfw: ended by " + request.name + "\n", true);
  ends_.clock.die(request);
  std::abort();  // a back end's end never comes back
}

// The run ends inside a turn (a handler or the break callback asked for it): the main line is left
// where it waited, and the end waits for nobody.
void RealtimeMachine::end_here(uint8_t code) {
  shut_down_ = true;
  release_everything(true);
  run_ended(code, outcome_text(code), "", true);
  ends_.clock.exit_now(code);
  std::abort();
}

void RealtimeMachine::exit_with_code(uint8_t code) {
  if (in_turn_) end_here(code);
  shutdown();
  run_ended(code, outcome_text(code), "", false);
  ends_.clock.exit_now(code);
  std::abort();
}

// ---- Files ---------------------------------------------------------------------------------------

FileHandle RealtimeMachine::file_open(const char* name) { return files_.open(name); }
int RealtimeMachine::file_read_byte(FileHandle file) { return files_.read_byte(file); }
void RealtimeMachine::file_close(FileHandle file) { files_.close(file); }

}  // namespace realtime
