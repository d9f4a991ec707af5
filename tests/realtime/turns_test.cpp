// The real-time machine's turns on fake ends in virtual time: what goes wrong at the ends (a
// hang-up, an I/O error, a device that takes nothing or one byte at a time, a late wake-up, a
// request from outside inside a turn or while the main line waits for its reader, a resume after a
// stop or a continue without one, the break key, a hang-up of the terminal, an output that stalls at
// the way out) and what the machine must do about it: tell the user once, give the console back
// before anything else, lose no byte, end bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "control/main_sequence.h"
#include "fake_ends.h"
#include "platform/record/run_record.h"
#include "tests/support/temp_folder.h"
#include "platform/pc/pc.h"
#include "platform/pc_ports.h"
#include "platform/platform.h"
#include "platform/realtime/realtime_machine.h"
#include "platform/uart_regs.h"

namespace {

using realtime::LineFault;
using realtime::LineIo;
using realtime::Nanoseconds;
using realtime::RequestKind;

constexpr Nanoseconds US = 1000;
constexpr Nanoseconds MS = 1000 * US;
constexpr Nanoseconds CHARACTER = 10 * 1000000000ull / 115200;  // 8N1 at 115200 bit/s
constexpr uint16_t BASE = COM2_BASE;
constexpr int SIGTERM_NUMBER = 15;
constexpr int SIGINT_NUMBER = 2;
constexpr int SIGHUP_NUMBER = 1;
constexpr int SIGCONT_NUMBER = 18;

uint8_t stream_byte(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// ---- A small program: an interrupt-driven sender on COM 2 -----------------------------------------

struct Sender {
  size_t total = 0;
  size_t next = 0;
  std::vector<uint8_t> received;
};
Sender sender;

// Serves every cause the UART reports, so its interrupt line falls before the end of interrupt.
void serial_interrupt() {
  for (uint8_t iir = port_in(BASE + UART_IIR); (iir & UART_IIR_NO_INT) == 0; iir = port_in(BASE + UART_IIR)) {
    while (port_in(BASE + UART_LSR) & UART_LSR_DR) sender.received.push_back(port_in(BASE + UART_RX));
    if ((port_in(BASE + UART_LSR) & UART_LSR_THRE) && sender.next < sender.total) {
      port_out(BASE + UART_TX, stream_byte(sender.next++));
    }
  }
  port_out(PIC_COMMAND, PIC_EOI);
}

int16_t break_answer = 1;
int breaks_seen = 0;
bool flag_in_break = true;
int16_t on_break() {
  ++breaks_seen;
  flag_in_break = pc::active_pc().interrupt_flag;
  return break_answer;
}

void open_port() {
  write_vector(PIC_VECTOR_BASE + COM2_IRQ, serial_interrupt);
  port_out(BASE + UART_LCR, UART_LCR_DLAB);
  port_out(BASE + UART_DLL, 1);
  port_out(BASE + UART_DLM, 0);
  port_out(BASE + UART_LCR, UART_LCR_WLEN8);
  port_out(BASE + UART_MCR, UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS);
  port_out(PIC_MASK, static_cast<uint8_t>(port_in(PIC_MASK) & ~(1u << COM2_IRQ)));
  port_out(BASE + UART_IER, UART_IER_RDI | UART_IER_THRI);
}

// Sends `total` bytes, then waits until `until` (virtual time) or until they are all handed over.
void send(realtime::RealtimeMachine& machine, fake::Ends& ends, size_t total) {
  sender = Sender{};
  sender.total = total;
  ASSERT_TRUE(port_may_be_used(BASE, COM2_IRQ));
  open_port();
  const Nanoseconds give_up = ends.clock + (total + 10) * 4 * CHARACTER + 200 * MS;
  while (sender.next < sender.total && ends.clock < give_up) machine.wait_for_interrupt();
}

// ---- The table ------------------------------------------------------------------------------------

const std::string CHOICE = "mfw: serial device /dev/fake (from MFW_DEVICE)\n";

struct Case {
  const char* name;
  size_t bytes = 2000;
  std::vector<fake::Fault> faults;
  bool short_writes = false;
  Nanoseconds late_from = realtime::NEVER, late_until = realtime::NEVER, late_by = 0;
  std::vector<fake::Arrival> arrivals;
  Nanoseconds gone_at = realtime::NEVER;  // the far end goes away
  bool stalled_reader = false;            // standard output's reader stops taking anything
  // What must come of it.
  std::string told = CHOICE;  // standard error, exactly
  // Every byte reaches the far end, in order, once; otherwise a dead line holds what is left.
  bool all_bytes = true;
  bool ends_by_request = false;  // the run ends by the request, once the console is given back
  int request_number = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

LineIo hung_up() { return LineIo{0, LineFault::hung_up, {}}; }
LineIo failed(const char* why) { return LineIo{0, LineFault::failed, why}; }
LineIo would_block() { return LineIo{}; }

fake::Arrival request(Nanoseconds at, RequestKind kind, int number, const char* name) {
  return fake::Arrival{at, kind, number, name};
}

// A case names only what differs from a clean run.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const Case CASES[] = {
    {.name = "clean"},
    {.name = "read_hangs_up",
     .faults = {{.from = 20 * MS, .result = hung_up(), .times = 1000}},
     .told = CHOICE + "mfw: serial device /dev/fake hung up\n",
     .all_bytes = false},
    {.name = "read_fails",
     .faults = {{.from = 20 * MS, .result = failed("Input/output error"), .times = 1000}},
     .told = CHOICE + "mfw: serial device /dev/fake read error: Input/output error\n",
     .all_bytes = false},
    // Both directions failing: the device fault is told once, by whichever came first.
    {.name = "read_and_write_fail",
     .faults =
         {{.from = 20 * MS, .result = failed("Input/output error"), .times = 1000},
          {.from = 20 * MS, .on_write = true, .result = failed("No space left on device"), .times = 1000}},
     .told = CHOICE + "mfw: serial device /dev/fake write error: No space left on device\n",
     .all_bytes = false},
    {.name = "write_fails_then_read_hangs_up",
     .faults =
         {{.from = 20 * MS, .on_write = true, .result = failed("No space left on device"), .times = 1000},
          {.from = 50 * MS, .result = hung_up(), .times = 1000}},
     .told = CHOICE + "mfw: serial device /dev/fake write error: No space left on device\n",
     .all_bytes = false},
    {.name = "read_would_block", .faults = {{.from = 20 * MS, .result = would_block(), .times = 50}}},
    {.name = "write_hangs_up",
     .faults = {{.from = 50 * MS, .on_write = true, .result = hung_up(), .times = 1000}},
     .told = CHOICE + "mfw: serial device /dev/fake hung up\n",
     .all_bytes = false},
    {.name = "write_fails",
     .faults =
         {{.from = 50 * MS, .on_write = true, .result = failed("No space left on device"), .times = 1000}},
     .told = CHOICE + "mfw: serial device /dev/fake write error: No space left on device\n",
     .all_bytes = false},
    {.name = "write_would_block",
     .faults = {{.from = 50 * MS, .on_write = true, .result = would_block(), .times = 5}}},
    {.name = "short_writes", .short_writes = true},
    {.name = "late_wake_ups", .late_from = 30 * MS, .late_until = 120 * MS, .late_by = 6 * CHARACTER},
    {.name = "one_wake_up_very_late", .late_from = 60 * MS, .late_until = 61 * MS, .late_by = 40 * MS},
    {.name = "far_end_gone",
     .gone_at = 90 * MS,
     .told = CHOICE + "mfw: serial device /dev/fake hung up\n",
     .all_bytes = false},
    {.name = "sigterm_while_waiting",
     .arrivals = {request(70 * MS, RequestKind::end, SIGTERM_NUMBER, "SIGTERM")},
     .told = CHOICE + "mfw: ended by SIGTERM\n",
     .all_bytes = false,
     .ends_by_request = true,
     .request_number = SIGTERM_NUMBER},
    {.name = "sigterm_while_the_reader_stalls",
     .arrivals = {request(300 * MS, RequestKind::end, SIGTERM_NUMBER, "SIGTERM")},
     .stalled_reader = true,
     .told = CHOICE + "mfw: ended by SIGTERM\n",
     .ends_by_request = true,
     .request_number = SIGTERM_NUMBER},
    {.name = "break_with_nobody_to_catch_it",
     .arrivals = {request(70 * MS, RequestKind::break_key, SIGINT_NUMBER, "SIGINT")},
     .told = CHOICE + "mfw: ended by SIGINT\n",
     .all_bytes = false,
     .ends_by_request = true,
     .request_number = SIGINT_NUMBER},
};

class Turns : public ::testing::TestWithParam<Case> {};

TEST_P(Turns, TellOnceGiveTheConsoleBackFirstAndLoseNothing) {
  const Case& c = GetParam();
  line_model::Setup line;
  line.kind = line_model::Kind::pty;
  line.character = CHARACTER;
  line.gone_at = c.gone_at;
  fake::Ends ends(line);
  ends.faults = c.faults;
  ends.short_writes = c.short_writes;
  ends.late_from = c.late_from;
  ends.late_until = c.late_until;
  ends.late_by = c.late_by;
  ends.arrivals.assign(c.arrivals.begin(), c.arrivals.end());
  fake::Console& console = ends.fake_console();

  bool ended = false;
  fake::Ended how{};
  {
    realtime::RealtimeMachine::Options options;
    options.generated_image = false;
    realtime::RealtimeMachine machine(ends, options);
    try {
      send(machine, ends, c.bytes);
      // The program learns that a device that hung up or failed has gone; its waits end sooner then.
      EXPECT_EQ(serial_device_gone(), !c.all_bytes);
      if (c.stalled_reader) {
        console.stalled = true;
        print_line("the reader takes nothing from here on");
      }
      machine.shutdown();
    } catch (const fake::Ended& e) {
      ended = true;
      how = e;
    }
  }
  ends.device.advance(ends.clock + 1000 * MS);  // what the device took reaches the far end
  EXPECT_EQ(console.err, c.told);
  EXPECT_EQ(ended, c.ends_by_request);
  if (c.ends_by_request) {
    EXPECT_TRUE(how.by_request);
    EXPECT_EQ(how.number, c.request_number);
    // The console first, then the device, then the one line, then the end.
    const std::vector<std::string> order = {
        "error: " + CHOICE, "restore", "restore", "release", "error: " + c.told.substr(CHOICE.size()), "die"};
    EXPECT_EQ(console.events, order);
  } else {
    ASSERT_GE(console.events.size(), 2u);
    EXPECT_EQ(console.events[console.events.size() - 2], "restore") << "the console is given back";
    EXPECT_EQ(console.events.back(), "release");
  }
  const std::vector<uint8_t>& bytes = ends.device.bytes();
  if (c.all_bytes) {
    ASSERT_EQ(bytes.size(), c.bytes);
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], stream_byte(i)) << "byte " << i;
  }
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], stream_byte(i)) << "in order, none twice";
}

INSTANTIATE_TEST_SUITE_P(Ends, Turns, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// ---- Cases of their own -----------------------------------------------------------------------------

struct Fixture {
  Fixture() : ends(setup()) {}
  static line_model::Setup setup() {
    line_model::Setup line;
    line.kind = line_model::Kind::pty;
    line.character = CHARACTER;
    return line;
  }
  realtime::RealtimeMachine::Options options() const {
    realtime::RealtimeMachine::Options o;
    o.generated_image = false;
    return o;
  }
  // Runs the program body until it ends the run; how it ended, or nothing when it did not.
  template <class Body>
  std::optional<fake::Ended> run(Body body) {
    realtime::RealtimeMachine machine(ends, options());
    try {
      body(machine);
      machine.shutdown();
    } catch (const fake::Ended& e) {
      return e;
    }
    return std::nullopt;
  }
  fake::Ends ends;
};

TEST(BreakKey, RunsAsAnInterruptWithTheFlagOffAndItsAnswerDecides) {
  for (const int16_t answer : {1, 0}) {
    Fixture f;
    f.ends.arrivals.push_back(request(30 * MS, RequestKind::break_key, SIGINT_NUMBER, "SIGINT"));
    breaks_seen = 0;
    break_answer = answer;
    flag_in_break = true;
    uint64_t served_before = 0, served_after = 0;
    const auto how = f.run([&](realtime::RealtimeMachine& machine) {
      install_break_callback(on_break);
      while (f.ends.clock < 25 * MS) machine.wait_for_interrupt();
      served_before = machine.interrupts_served();
      while (f.ends.clock < 50 * MS) machine.wait_for_interrupt();
      served_after = machine.interrupts_served();
    });
    EXPECT_EQ(breaks_seen, 1);
    EXPECT_FALSE(flag_in_break) << "the callback runs with interrupts off";
    if (answer == 0) {
      ASSERT_TRUE(how.has_value());
      EXPECT_FALSE(how->by_request);
      EXPECT_EQ(how->number, 0);
      const auto& events = f.ends.fake_console().events;
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.front(), "restore") << "the console comes back before anything else";
      EXPECT_EQ(events.back(), "exit");
    } else {
      EXPECT_FALSE(how.has_value());
      EXPECT_EQ(served_after - served_before, 1u) << "the break counts as an interrupt served";
    }
  }
}

// A turn with more than one tick due (here: 182 after a stop) takes the pending requests first, also
// when its wait did not report them: the resume restarts the ticks before they are raised.
TEST(ResumeAfterAStop, CountsNoTicksForTheTimeStoppedAndGivesTheModesBack) {
  for (const bool seen_by_the_wait : {true, false}) {
    SCOPED_TRACE(seen_by_the_wait ? "the wait reports the resume" : "the resume comes after the wait");
    Fixture f;
    f.ends.resume_after_the_wait = !seen_by_the_wait;
    uint64_t ticks = 0;
    const auto how = f.run([&](realtime::RealtimeMachine& machine) {
      while (f.ends.clock < 90 * MS) machine.wait_for_interrupt();
      // Stopped for 10 s from here: the first wake-up after it comes with the resume.
      f.ends.stop_at = f.ends.clock;
      f.ends.stop_for = 10000 * MS;
      const Nanoseconds resumed_at = f.ends.clock + 10000 * MS;
      while (f.ends.clock < resumed_at + 1000 * MS) machine.wait_for_interrupt();
      ticks = machine.ticks();
    });
    EXPECT_FALSE(how.has_value());
    // 1.1 s of running time: 20 ticks, not the 202 that 11.1 s would give.
    EXPECT_GE(ticks, 19u);
    EXPECT_LE(ticks, 21u);
    const auto& events = f.ends.fake_console().events;
    EXPECT_NE(std::find(events.begin(), events.end(), "resume"), events.end());
  }
}

// The way out with two characters still in the UART, and a device that takes nothing, takes them
// only after a few refusals, or whose far end goes while they shift out.
struct WayOutCase {
  const char* name;
  LineIo write;
  int refusals;  // writes that give `write`
  std::string told;
  bool waits;    // the end waits for the device, a bounded time
  size_t taken;  // bytes the device took in the end
};

TEST(WayOut, TheLastCharactersGetABoundedTimeAndAFaultIsToldOnce) {
  const WayOutCase cases[] = {
      {"device_takes_nothing", would_block(), 1 << 30, CHOICE, true, 0},
      {"device_takes_them_late", would_block(), 5, CHOICE, true, 2},
      {"far_end_gone", hung_up(), 1 << 30, CHOICE + "mfw: serial device /dev/fake hung up\n", false, 0},
  };
  for (const WayOutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Nanoseconds ended_at = 0, began_at = 0;
    {
      realtime::RealtimeMachine machine(f.ends, f.options());
      ASSERT_TRUE(port_may_be_used(BASE, COM2_IRQ));
      open_port();
      port_out(BASE + UART_IER, 0);
      port_out(BASE + UART_TX, 0x41);  // into TSR at once
      port_out(BASE + UART_TX, 0x42);  // waits in THR: the way out still sends both
      f.ends.faults.push_back({.from = 0, .on_write = true, .result = c.write, .times = c.refusals});
      began_at = f.ends.clock;
      machine.shutdown();
      ended_at = f.ends.clock;
    }
    EXPECT_EQ(f.ends.device.written().size(), c.taken);
    EXPECT_EQ(ended_at > began_at, c.waits);
    EXPECT_LE(ended_at - began_at, 3 * CHARACTER + 51 * MS) << "never for ever";
    EXPECT_EQ(f.ends.fake_console().err, c.told);
  }
}

TEST(WayOut, ASlowReaderIsWaitedForButARequestToEndStillEndsTheRun) {
  Fixture f;
  f.ends.arrivals.push_back(request(5000 * MS, RequestKind::end, SIGTERM_NUMBER, "SIGTERM"));
  const auto how = f.run([&](realtime::RealtimeMachine&) {
    f.ends.fake_console().stalled = true;
    print_line("nobody reads this");
    f.ends.fake_console().backed_up = false;  // queued, not yet backed up: the program goes on
  });
  ASSERT_TRUE(how.has_value());
  EXPECT_TRUE(how->by_request);
  EXPECT_EQ(f.ends.clock, 5000 * MS) << "the end waited for the reader until the request came";
  EXPECT_EQ(f.ends.fake_console().events,
            (std::vector<std::string>{"restore", "restore", "error: mfw: ended by SIGTERM\n", "die"}));
}

// ---- What the run leaves for others: the trace, the record, the lines on a refusal ----------------

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// A trace line without its time.
std::string without_time(const std::string& line) {
  const size_t text = line.find_first_not_of(' ');
  return line.substr(line.find(' ', text) + 1);
}

struct Kept {
  test_support::TempFolder folder{"mfw-realtime"};
  std::filesystem::path trace = folder.path() / "trace";
  std::filesystem::path report = folder.path() / "report";
  record::RunRecord record{record::RunFacts{}};
  Kept() { EXPECT_EQ(record.start_report(report.string()), ""); }
  realtime::RealtimeMachine::Options options() {
    realtime::RealtimeMachine::Options o;
    o.generated_image = false;
    o.trace = trace.string();
    o.observer = &record;
    o.accepted.platforms = {13, 12, 2, 9};
    o.accepted.countries = {0};
    o.accepted.country_wildcard = 0xE2;
    return o;
  }
  nlohmann::json record_line() {
    const std::vector<std::string> lines = file_lines(report);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.front());
  }
};

// SIGTERM in the middle of the code: the record holds the signal, every byte the device took and the
// phase; the UART's last characters go out before the trace's end, which is its last line.
TEST(WayOut, ASigtermLeavesItsRecordAndTheTraceEndsWithItsEnd) {
  Kept kept;
  Fixture f;
  f.ends.arrivals.push_back(request(3000 * MS, RequestKind::end, SIGTERM_NUMBER, "SIGTERM"));
  std::optional<fake::Ended> how;
  {
    realtime::RealtimeMachine machine(f.ends, kept.options());
    try {
      mark_phase("code");
      send(machine, f.ends, 50000);
    } catch (const fake::Ended& e) {
      how = e;
    }
  }
  ASSERT_TRUE(how.has_value());
  EXPECT_TRUE(how->by_request);
  f.ends.device.advance(f.ends.clock + 1000 * MS);  // what the device took reaches the far end
  const std::vector<uint8_t>& bytes = f.ends.device.bytes();
  ASSERT_GT(bytes.size(), 30000u);
  ASSERT_LT(bytes.size(), 50000u);

  const nlohmann::json j = kept.record_line();
  EXPECT_EQ(j["exit"], nlohmann::json::parse(R"({"code": 143, "message": "ended by SIGTERM"})"));
  EXPECT_EQ(j["signal"], "SIGTERM");
  EXPECT_EQ(j["bytes"]["code"], bytes.size()) << "every byte the device took, the way out's included";
  EXPECT_EQ(j["rate"], 115200);
  EXPECT_EQ(j["device"]["line_kind"], "pty");
  ASSERT_EQ(j["phases"].size(), 1u);
  EXPECT_EQ(j["phases"][0]["name"], "code");
  EXPECT_GE(j["utilisation"].get<double>(), 0.99) << "a line fed on time, as the fake device takes it";

  const std::vector<std::string> trace = file_lines(kept.trace);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(without_time(trace.back()), "end exit 143: ended by SIGTERM");
}

// A hang-up once the port is taken runs as the break key: the run goes on, and its record says so.
TEST(WayOut, AHangUpOutlivedIsRecorded) {
  Kept kept;
  Fixture f;
  f.ends.arrivals.push_back(request(30 * MS, RequestKind::hang_up, 1, "SIGHUP (the terminal went away)"));
  f.ends.arrivals.push_back(request(60 * MS, RequestKind::end, SIGTERM_NUMBER, "SIGTERM"));
  break_answer = 1;
  {
    realtime::RealtimeMachine machine(f.ends, kept.options());
    try {
      install_break_callback(on_break);
      send(machine, f.ends, 5000);
    } catch (const fake::Ended&) {
    }
  }
  const nlohmann::json j = kept.record_line();
  EXPECT_EQ(j["hangup_outlived"], true);
  EXPECT_EQ(j["signal"], "SIGTERM");
}

// The modem's identity in words in the trace, and one line on standard error when its platform or
// country refused it: what it reported, and what the firmware is for.
TEST(ModemIdentityTold, ARefusalSaysWhatTheModemReportedAndWhatTheFirmwareIsFor) {
  const struct {
    ModemIdentity identity;
    std::string trace;
    std::string told;
  } cases[] = {
      {{2, 0xA1, 4, {0xE2, 13, 0, 1}, 14},
       "identity for the loader: acknowledgement 0xA1, country 226, platform 13, third byte 0, fourth byte "
       "1: "
       "accepted",
       ""},
      {{2, 0xA1, 4, {0xE2, 99, 0, 1}, 16},
       "identity for the loader: acknowledgement 0xA1, country 226, platform 99, third byte 0, fourth byte "
       "1: "
       "refused, the platform is not 13, 12, 2 or 9",
       "mfw: the modem reports platform 99; this firmware is for platform 13, 12, 2 or 9\n"},
      {{2, 0xA2, 4, {5, 13, 0, 1}, 18},
       "identity for the loader: acknowledgement 0xA2, country 5, platform 13, third byte 0, fourth byte 1: "
       "refused, the country is not 0 (or 226: any country)",
       "mfw: the modem reports country 5; this firmware is for country 0 (or 226: any country)\n"},
      {{2, 0xA1, 1, {0xE2}, 16},
       "identity for the loader: acknowledgement 0xA1, country 226: refused, the platform is not 13, 12, 2 "
       "or 9",
       "mfw: the modem did not report its platform; this firmware is for platform 13, 12, 2 or 9\n"},
      {{4, 0xA1, 4, {0xE2, 13, 7, 1}, 15},
       "identity for the code: acknowledgement 0xA1, country 226, platform 13, third byte 7, fourth byte 1: "
       "refused, the third byte is not 0",
       ""},
      {{2, 0, 0, {}, 15},
       "identity for the loader: acknowledgement none, no identity bytes: handshake failed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    Kept kept;
    Fixture f;
    {
      realtime::RealtimeMachine machine(f.ends, kept.options());
      ASSERT_TRUE(port_may_be_used(BASE, COM2_IRQ));
      tell_modem_identity(c.identity);
    }
    EXPECT_EQ(f.ends.fake_console().err, CHOICE + c.told);
    const std::vector<std::string> trace = file_lines(kept.trace);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(without_time(trace.back()), c.trace);
  }
}

// A cause told before the question is not told again when the open meets it in other words, on
// any back end (a Windows port here); a new cause, or new words where the words are all the system
// says, are.
TEST(DeviceProblem, IsToldOncePerCause) {
  using realtime::LineCause;
  using realtime::LineReason;
  const std::string port = "mfw: serial device COM3 (from MFW_DEVICE)\n";
  const std::string lock = "mfw: cannot use serial device COM3: in use: another program holds its lock\n";
  const struct {
    const char* name;
    LineReason looked, opened;
    std::string told;
  } cases[] = {
      {"the same cause in other words",
       {LineCause::in_use, "COM3", true, "another program holds its lock", ""},
       {LineCause::in_use, "COM3", true, "another program holds it", ""},
       port + lock},
      {"another cause at the open",
       {LineCause::in_use, "COM3", true, "another program holds its lock", ""},
       {LineCause::not_found, "COM3", true, "", ""},
       port + lock + "mfw: cannot use serial device COM3: no such device; check MFW_DEVICE\n"},
      {"other words of the system's own",
       {LineCause::other, "COM3", true, "Windows error 31", ""},
       {LineCause::other, "COM3", true, "Windows error 1117", ""},
       port + "mfw: cannot use serial device COM3: Windows error 31\n" +
           "mfw: cannot use serial device COM3: Windows error 1117\n"},
      {"found only at the open",
       {LineCause::none, "COM3", true, "", ""},
       {LineCause::in_use, "COM3", true, "another program holds it", ""},
       port + "mfw: cannot use serial device COM3: in use: another program holds it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ends.looked = c.looked;
    f.ends.opened = c.opened;
    f.run([](realtime::RealtimeMachine& machine) {
      EXPECT_TRUE(port_may_be_used(BASE, COM2_IRQ));
      (void)port_in(BASE + UART_LSR);  // the program's first touch of the port opens the device
      EXPECT_FALSE(machine.line_open());
    });
    EXPECT_EQ(f.ends.fake_console().err, c.told);
  }
}

// A question that went where the keyboard's user cannot see it is told on standard error, once.
TEST(QuestionElsewhere, IsToldOnStandardErrorWhenTheConsoleFindsIt) {
  Fixture f;
  f.ends.fake_console().question_elsewhere = true;
  f.run([](realtime::RealtimeMachine& machine) {
    machine.key_awaited();
    machine.key_awaited();
  });
  EXPECT_EQ(
      f.ends.fake_console().err,
      "mfw: the question went to standard output, which is not this terminal; mfw waits for your answer "
      "(Y or N) from the keyboard\n");
}

// A lost session before the port is taken: nothing has been touched, the run ends by the hang-up.
// From the take-over on it is the break key: the callback runs, and every byte still goes.
TEST(HangUp, EndsTheRunBeforeThePortIsTakenAndIsTheBreakKeyFromThenOn) {
  {
    Fixture f;
    f.ends.arrivals.push_back(request(30 * MS, RequestKind::hang_up, SIGHUP_NUMBER, "SIGHUP"));
    breaks_seen = 0;
    const auto how = f.run([&](realtime::RealtimeMachine& machine) {
      install_break_callback(on_break);
      while (f.ends.clock < 100 * MS) machine.wait_for_interrupt();
    });
    ASSERT_TRUE(how.has_value());
    EXPECT_TRUE(how->by_request);
    EXPECT_EQ(how->number, SIGHUP_NUMBER);
    EXPECT_EQ(breaks_seen, 0);
    EXPECT_EQ(f.ends.fake_console().err, "mfw: ended by SIGHUP\n");
  }
  {
    Fixture f;
    f.ends.arrivals.push_back(request(70 * MS, RequestKind::hang_up, SIGHUP_NUMBER, "SIGHUP"));
    f.ends.arrivals.push_back(request(90 * MS, RequestKind::hang_up, SIGHUP_NUMBER, "SIGHUP"));
    breaks_seen = 0;
    break_answer = 1;
    const size_t total = 2000;
    const auto how = f.run([&](realtime::RealtimeMachine& machine) {
      install_break_callback(on_break);
      send(machine, f.ends, total);
    });
    EXPECT_FALSE(how.has_value());
    EXPECT_EQ(breaks_seen, 2);
    EXPECT_EQ(f.ends.fake_console().err, CHOICE + "mfw: SIGHUP; the run goes on to its end\n") << "told once";
    f.ends.device.advance(f.ends.clock + 1000 * MS);
    EXPECT_EQ(f.ends.device.bytes().size(), total);
  }
}

// Supervisors and throttlers send SIGCONT to processes that never stopped. The whole program
// against a device that never answers ends with 15 after the handshake's 180 ticks, whatever
// continues come meanwhile, as late as without them.
TEST(ContinueWithoutAStop, LeavesEveryLimitItsLength) {
  struct Run {
    int code = -1;
    uint64_t ticks = 0;
    Nanoseconds ended_at = 0;
  };
  const auto run = [](Nanoseconds continue_every) {
    Fixture f;
    if (continue_every != 0) {
      for (Nanoseconds at = continue_every; at < 30000 * MS; at += continue_every) {
        f.ends.arrivals.push_back(request(at, RequestKind::resumed, SIGCONT_NUMBER, "SIGCONT"));
      }
    }
    Run r;
    const auto how = f.run([&](realtime::RealtimeMachine& machine) {
      program_reset();
      const char* argv[] = {"mfw", "/q", "/p"};
      r.code = mfw_main(3, argv);
      r.ticks = machine.ticks();
      r.ended_at = f.ends.clock;
    });
    program_reset();
    EXPECT_FALSE(how.has_value());
    return r;
  };
  const Run plain = run(0);
  EXPECT_EQ(plain.code, 15);
  // The opening pause (12 ticks), the handshake's limit (180) and the probe's drain (2).
  EXPECT_GE(plain.ticks, 194u);
  EXPECT_LE(plain.ticks, 196u);
  for (const Nanoseconds every : {40 * MS, 100 * MS, 13 * MS}) {
    SCOPED_TRACE(every / MS);
    const Run r = run(every);
    EXPECT_EQ(r.code, 15);
    EXPECT_EQ(r.ticks, plain.ticks);
    EXPECT_LE(r.ended_at, plain.ended_at + 55 * MS);
  }
}

}  // namespace
