// The randomized soak: whole runs of mfw_main on the simulated machine, each against a modem drawn
// from one seed. Good modems pause the line with XON/XOFF bursts of random length and spacing, reply
// late but inside every limit, send noise before the acknowledgement and answer the rate probe late
// but in time; every run must end with exit 0, exactly the expected bytes on the line (nothing lost
// or sent twice) and a flash identical to the firmware. Faulty modems do one thing wrong each (a
// report at a random byte, an unknown reply, an XOFF never released, silence from one phase, a
// wrong verdict), each kind in each place in turn; every run must end with the right code within
// that fault's limit.
//
// The environment sizes a run: MFW_SOAK_RUNS runs per set (default 150), from seed MFW_SOAK_SEED on
// (default 1); MFW_SOAK_SECONDS, when set, keeps each set going for that long instead. A failing run
// prints its seed and the line that replays it alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/firmware_image.h"
#include "modem/flash_file.h"
#include "serial/queues.h"
#include "tests/scenarios/scenario.h"
#include "tests/support/program_texts.h"
#include "tests/support/wire_bytes.h"

namespace {

using modem::MILLISECOND;
using modem::Nanoseconds;
using scenario::Outcome;
using scenario::Scene;

constexpr Nanoseconds SECOND = 1000 * MILLISECOND;
constexpr uint64_t HANDSHAKE_LIMIT = 180;      // ticks for the whole handshake
constexpr uint64_t HOLD_LIMIT = 180;           // ticks of an XOFF without XON
constexpr uint64_t VERDICT_LIMIT = 273;        // ticks from the queue emptied to the verdict
constexpr uint64_t ERASE_REPORT_LIMIT = 5460;  // ticks for each erase report
constexpr uint64_t RESET_WAIT = 23;            // ticks between the loader's verdict and the wake-up
constexpr uint64_t SLACK = 5;                  // ticks for the line and the way out

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// One run's plan: the scene, what it must end with, and a description for the report.
struct Plan {
  Scene scene;
  std::string description;
  int exit_code = 0;
  // Faulty modems: the modem event the limit counts from, and the limit in ticks.
  std::string anchor;
  uint64_t limit = 0;
  size_t config_lines = 0;
};

class Draw {
 public:
  explicit Draw(uint64_t seed) : random_(seed) {}
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random_); }
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  Nanoseconds up_to(Nanoseconds limit) { return between(0, limit); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, size_t N>
  T one_of(const T (&values)[N]) {
    return values[below(N)];
  }

 private:
  std::mt19937_64 random_;
};

const char* const RATES[] = {"/b=9600", "/b=19200", "/b=38400", "/b=57600", "/b=115200"};
const uint8_t PLATFORMS[] = {13, 12, 2, 9};
const uint8_t COUNTRIES[] = {0xE2, 0};  // the wildcard, and the one in the table

size_t stream_length(bool code) {
  return code ? scenario::code_stream().size() : scenario::loader_stream().size();
}

// A sound modem with random delays inside every limit, noise, and a random identity that passes.
void draw_sound_modem(Draw& d, Plan& plan) {
  Scene& s = plan.scene;
  s.arguments = {RATES[d.below(5)], d.chance(50) ? "/q" : "/p"};
  s.timings.erase = d.between(50, 20000) * MILLISECOND;
  s.timings.calculate_crc = d.up_to(7 * SECOND);
  s.timings.restart = d.up_to(1000 * MILLISECOND);  // the PC wakes the loader 23 ticks (1.26 s) on
  s.timings.reset = d.up_to(3 * SECOND);            // the first line goes 72 ticks (3.96 s) on
  for (modem::StageFaults* f : {&s.faults.loader, &s.faults.code}) {
    f->ack = d.one_of(wire::ACKS);
    f->noise_before_ack = static_cast<uint8_t>(d.below(24));
    // Acknowledgement and echo together well inside the handshake's 180 ticks (9.9 s).
    f->ack_delay = d.up_to(4 * SECOND);
    f->probe_reply_delay = d.up_to(4 * SECOND);
    f->country = d.one_of(COUNTRIES);
    f->platform = d.one_of(PLATFORMS);
    f->fourth = static_cast<uint8_t>(d.below(256));
    f->verdict_delay = d.up_to(6 * SECOND);  // with the CRC's 7 s, inside the verdict's 15 s
  }
  plan.description = std::string(s.arguments[0]) + " " + s.arguments[1];
}

// XON/XOFF bursts: short ones often, long ones sometimes, some in the last bytes of the stream. The
// PC gives one wait for its queue to empty 180 ticks, however many pauses fall into it; pauses
// closer than QUEUE_CLEARS bytes may share a wait, so together they stay inside HOLD_BUDGET. An XOFF
// in the last bytes may come after the last byte has gone out: the modem releases the line while it
// calculates its CRC, before its verdict (the new code that it starts knows of no XOFF).
constexpr uint32_t QUEUE_CLEARS = 64;
constexpr Nanoseconds HOLD_BUDGET = 9 * SECOND;  // 164 ticks
constexpr uint32_t NEAR_END = 16;

void draw_pauses(Draw& d, modem::StageFaults& f, size_t length, Nanoseconds calculate_crc) {
  const size_t count = d.below(14);
  std::vector<uint32_t> after;
  for (size_t i = 0; i < count; ++i) {
    const bool near_end = d.chance(20);
    after.push_back(static_cast<uint32_t>(near_end ? length - d.below(NEAR_END) : d.between(1, length)));
  }
  std::sort(after.begin(), after.end());
  after.erase(std::unique(after.begin(), after.end()), after.end());
  Nanoseconds held = 0;  // by the pauses that may share the current wait
  uint32_t previous = 0;
  for (uint32_t a : after) {
    if (a - previous >= QUEUE_CLEARS) held = 0;
    previous = a;
    Nanoseconds hold =
        std::min(d.chance(60) ? d.up_to(200 * MILLISECOND) : d.up_to(HOLD_BUDGET), HOLD_BUDGET - held);
    if (a > length - NEAR_END) hold = std::min(hold, calculate_crc);
    held += hold;
    f.pauses.push_back({a, hold, static_cast<uint8_t>(d.between(1, 3))});
  }
}

Plan good_plan(uint64_t seed) {
  Draw d(seed);
  Plan plan;
  draw_sound_modem(d, plan);
  const Nanoseconds crc = plan.scene.timings.calculate_crc;
  draw_pauses(d, plan.scene.faults.loader, stream_length(false), crc);
  draw_pauses(d, plan.scene.faults.code, stream_length(true), crc);
  if (d.chance(30)) {
    std::string config;
    plan.config_lines = d.between(1, 4);
    for (size_t i = 0; i < plan.config_lines; ++i) config += "ATS" + std::to_string(d.below(100)) + "=1\r\n";
    plan.scene.config = config;
  }
  std::ostringstream text;
  text << plan.description << ", pauses " << plan.scene.faults.loader.pauses.size() << " + "
       << plan.scene.faults.code.pauses.size() << ", " << plan.config_lines << " configuration lines";
  plan.description = text.str();
  return plan;
}

// Faults: one per run, on either stage.
enum class Fault { report, unknown_reply, xoff_forever, silent, wrong_verdict };

using modem::State;

// What the PC must make of a modem that goes dead in each phase.
struct SilentPhase {
  State state;
  int loader_code, code_code;
  uint64_t limit;
};
// Without the identity the handshake tests zeros: the first refuses platform 0, the second has both
// tests passed already and goes on to wait for the erase reports.
constexpr SilentPhase SILENT_PHASES[] = {
    {State::wait_wakeup, ST_HANDSHAKE_FAILED, ST_HANDSHAKE_FAILED, RESET_WAIT + HANDSHAKE_LIMIT + 12},
    {State::wait_probe, ST_HANDSHAKE_FAILED, ST_HANDSHAKE_FAILED, HANDSHAKE_LIMIT},
    {State::wait_listening, ST_HANDSHAKE_FAILED, ST_HANDSHAKE_FAILED, HANDSHAKE_LIMIT},
    {State::wait_user_rate, ST_WRONG_PLATFORM, ST_NO_RESPONSE, HANDSHAKE_LIMIT + ERASE_REPORT_LIMIT},
    {State::wait_stage, ST_NO_RESPONSE, ST_NO_RESPONSE, ERASE_REPORT_LIMIT},
    {State::erasing, ST_NO_RESPONSE, ST_NO_RESPONSE, ERASE_REPORT_LIMIT},
    {State::receiving, ST_NO_RESPONSE, ST_NO_RESPONSE, VERDICT_LIMIT},
    {State::calculating_crc, ST_NO_RESPONSE, ST_NO_RESPONSE, VERDICT_LIMIT},
    {State::restarting, ST_HANDSHAKE_FAILED, 0, RESET_WAIT + HANDSHAKE_LIMIT},
};
constexpr size_t SILENT_PHASE_COUNT = sizeof SILENT_PHASES / sizeof SILENT_PHASES[0];

// A cell is one fault kind in one place: a stage, and for silence the phase. Seed n runs cell
// n mod CELL_COUNT, so a set of CI's 150 runs gives each of the 26 cells 5 or 6 runs whatever the
// first seed. A fault in the PC's handling of a cell that shows in at least half of that cell's runs
// (most do in all: a wrong code, a wrong limit) then fails a set with probability 1 - 2^-5, 97 %
// or more; drawn at random over kinds and places instead, a cell could get one run in 150 or none.
// What strikes only one value in 256 or one byte position in thousands is for tables, not the soak:
// every verdict, report and reply value has its own case in the protocol tests; the soak still draws
// positions at the streams' edges one time in four, where the senders' queue behaves differently.
struct Cell {
  Fault fault;
  bool code;
  size_t silent_phase;
};
constexpr Fault EVERYWHERE[] = {Fault::report, Fault::unknown_reply, Fault::xoff_forever,
                                Fault::wrong_verdict};
constexpr size_t CELL_COUNT = 2 * (std::size(EVERYWHERE) + SILENT_PHASE_COUNT);

Cell cell_of(uint64_t seed) {
  const size_t n = seed % CELL_COUNT;
  const bool code = n % 2 == 1;
  const size_t kind = n / 2;
  if (kind < std::size(EVERYWHERE)) return {EVERYWHERE[kind], code, 0};
  return {Fault::silent, code, kind - std::size(EVERYWHERE)};
}

// A byte count in 1..last, at the first or the last `EDGE` bytes one time in four.
constexpr uint32_t EDGE = 16;
uint32_t position(Draw& d, uint32_t last) {
  if (!d.chance(25)) return static_cast<uint32_t>(d.between(1, last));
  return static_cast<uint32_t>(d.chance(50) ? d.between(1, EDGE) : d.between(last - EDGE + 1, last));
}

Plan faulty_plan(uint64_t seed) {
  Draw d(seed);
  Plan plan;
  draw_sound_modem(d, plan);
  const Cell cell = cell_of(seed);
  const bool code = cell.code;
  modem::StageFaults& f = code ? plan.scene.faults.code : plan.scene.faults.loader;
  const size_t length = stream_length(code);
  std::ostringstream text;
  text << plan.description << ", " << (code ? "code" : "loader") << " stage: ";
  switch (cell.fault) {
    case Fault::report:
      // Up to the byte before the last: the last one ends the stream and the modem has it all.
      f.report_after = position(d, static_cast<uint32_t>(length - 1));
      f.report = static_cast<uint8_t>(d.between(ST_LINE_CHECKSUM, ST_BAD_VOLTAGE));
      plan.exit_code = f.report;
      plan.anchor = "transfer stopped";
      plan.limit = SLACK;
      text << "report " << int(f.report) << " after byte " << f.report_after;
      break;
    case Fault::unknown_reply: {
      // Well before the end, so that it comes while bytes are still being queued.
      f.report_after = position(d, static_cast<uint32_t>(length - 64));
      do {
        f.report = static_cast<uint8_t>(d.below(256));
      } while (f.report == XON || f.report == XOFF || f.report == ST_DOWNLOAD_OK ||
               (f.report >= ST_LINE_CHECKSUM && f.report <= ST_BAD_VOLTAGE));
      plan.exit_code = ST_UNKNOWN_REPLY;
      plan.anchor = "transfer stopped";
      plan.limit = SLACK;
      text << "reply " << int(f.report) << " after byte " << f.report_after;
      break;
    }
    case Fault::xoff_forever:
      // The UART still sends what its two registers hold after an XOFF, and one more byte may go
      // while the XOFF is on its way: stop early enough that some of the stream stays behind.
      f.xoff_after = position(d, static_cast<uint32_t>(length - 8));
      plan.exit_code = ST_NO_RESPONSE;
      plan.anchor = "XOFF";
      plan.limit = HOLD_LIMIT + SLACK;
      text << "XOFF after byte " << f.xoff_after << ", never an XON";
      break;
    case Fault::silent: {
      const SilentPhase& p = SILENT_PHASES[cell.silent_phase];
      // At 9600 bit/s the PC listens for the echo at its own rate: the identity follows the echo at
      // once, and the modem never waits for the PC's rate. That phase needs another rate.
      if (p.state == State::wait_user_rate && std::string(plan.scene.arguments[0]) == "/b=9600") {
        plan.scene.arguments[0] = RATES[d.between(1, 4)];
      }
      if (p.state == State::receiving) {
        f.silent_after = position(d, static_cast<uint32_t>(length - 1));  // the last: calculating_crc
        plan.anchor = "end of file";  // the modem still takes the stream; the PC sends all of it
        text << "silent after byte " << f.silent_after;
      } else if (p.state == State::restarting && code) {
        f.silent_from.emplace(State::resetting);  // after its verdict 20: the download is complete
        plan.anchor = "silent";
        text << "silent once resetting";
      } else {
        f.silent_from.emplace(p.state);
        // Silent from the start: the modem has no trace yet when it falls silent.
        const bool at_start = p.state == State::wait_wakeup && !code;
        plan.anchor = p.state == State::calculating_crc ? "end of file" : at_start ? "" : "silent";
        text << "silent from " << modem::state_name(p.state);
      }
      plan.exit_code = code ? p.code_code : p.loader_code;
      plan.limit = p.limit + SLACK;
      break;
    }
    case Fault::wrong_verdict: do { f.verdict = static_cast<uint8_t>(d.below(256));
      } while (f.verdict == ST_DOWNLOAD_OK || f.verdict == XON || f.verdict == XOFF);
      plan.exit_code =
          f.verdict >= ST_LINE_CHECKSUM && f.verdict <= ST_BAD_VOLTAGE ? f.verdict : ST_UNKNOWN_MESSAGE;
      plan.anchor = "verdict";
      plan.limit = SLACK;
      text << "verdict " << int(f.verdict);
      break;
  }
  plan.description = text.str();
  return plan;
}

std::vector<uint8_t> good_transcript(const Plan& plan) {
  std::vector<uint8_t> line = scenario::handshake_bytes(wire::LOADER_STAGE);
  for (const std::vector<uint8_t>& part :
       {scenario::loader_stream(), scenario::handshake_bytes(wire::CODE_STAGE), scenario::code_stream()}) {
    line.insert(line.end(), part.begin(), part.end());
  }
  if (plan.scene.config) {
    for (char c : *plan.scene.config) {
      if (c != '\n') line.push_back(static_cast<uint8_t>(c));
    }
  }
  return line;
}

// What went wrong in one run, or "" when it ended as it must.
std::string check_good(const Plan& plan, const Outcome& r) {
  static const std::vector<uint8_t> flash = modem::flash_after_download(*firmware_image);
  std::ostringstream problem;
  if (r.exit_code != 0) problem << "exit " << r.exit_code << " instead of 0; ";
  const long difference = scenario::first_difference(r.sent_bytes(), good_transcript(plan));
  if (difference >= 0) problem << "the line differs from the expected bytes at byte " << difference << "; ";
  if (r.flash != flash) problem << "the flash differs from the firmware; ";
  if (r.config_lines != plan.config_lines) problem << r.config_lines << " configuration lines taken; ";
  const std::string& end = texts::DOWNLOAD_OK;
  if (r.out.size() < end.size() || r.out.compare(r.out.size() - end.size(), end.size(), end) != 0)
    problem << "the output does not end with the success message; ";
  return problem.str();
}

std::string check_faulty(const Plan& plan, const Outcome& r) {
  std::ostringstream problem;
  if (r.exit_code != plan.exit_code)
    problem << "exit " << r.exit_code << " instead of " << plan.exit_code << "; ";
  if (plan.exit_code != 0 && r.config_lines != 0) problem << "configuration lines sent after a failure; ";
  uint64_t from = 0;
  bool found = plan.anchor.empty();  // from the start
  for (auto e = r.events.rbegin(); e != r.events.rend() && !found; ++e) {
    if (e->event.compare(0, plan.anchor.size(), plan.anchor) == 0) {
      from = e->tick;
      found = true;
    }
  }
  if (!found) {
    problem << "the modem never noted \"" << plan.anchor << "\"; ";
  } else if (r.ticks > from + plan.limit) {
    problem << "ended " << (r.ticks - from) << " ticks after \"" << plan.anchor << "\", limit " << plan.limit
            << "; ";
  }
  if (!r.uart_irq_masked) problem << "the UART's IRQ left unmasked; ";
  return problem.str();
}

// The modem's last notes with their ticks, for the report of a failing run.
std::string last_events(const Outcome& r) {
  std::ostringstream text;
  const size_t first = r.events.size() > 12 ? r.events.size() - 12 : 0;
  for (size_t i = first; i < r.events.size(); ++i) {
    text << "\n    tick " << r.events[i].tick << ": " << r.events[i].event << " " << r.events[i].value;
  }
  text << "\n    program ended at tick " << r.ticks << " with exit " << r.exit_code;
  return text.str();
}

using MakePlan = Plan (*)(uint64_t seed);
using Check = std::string (*)(const Plan& plan, const Outcome& r);

// Runs one set and reports every failing seed with the line that replays it.
void soak(const char* test_name, uint64_t seed_offset, MakePlan make_plan, Check check) {
  const uint64_t first = env_number("MFW_SOAK_SEED", 1);
  const uint64_t runs = env_number("MFW_SOAK_RUNS", 150);
  const uint64_t seconds = env_number("MFW_SOAK_SECONDS", 0);
  const auto start = std::chrono::steady_clock::now();
  auto more = [&](uint64_t done) {
    if (seconds == 0) return done < runs;
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds);
  };
  uint64_t done = 0, failed = 0;
  for (; more(done); ++done) {
    const uint64_t seed = first + done;
    const Plan plan = make_plan(seed + seed_offset);
    std::string problem;
    Outcome outcome;
    try {
      outcome = scenario::run(plan.scene);
      problem = check(plan, outcome);
    } catch (const std::exception& e) {
      problem = std::string("the run never ended: ") + e.what();
    }
    if (problem.empty()) continue;
    ++failed;
    problem += "modem events: " + last_events(outcome);
    ADD_FAILURE() << "seed " << seed << " (" << plan.description << "): " << problem
                  << "\n  replay: MFW_SOAK_SEED=" << seed
                  << " MFW_SOAK_RUNS=1 soak_tests --gtest_filter=Soak." << test_name;
  }
  std::printf("soak %s: %llu runs from seed %llu, %llu failed\n", test_name,
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(failed));
}

// The two sets draw from seeds far apart, so that seed n of one is unrelated to seed n of the other.
constexpr uint64_t FAULTY_SEEDS = 1ull << 40;

TEST(Soak, GoodModemsFlashTheFirmware) { soak("GoodModemsFlashTheFirmware", 0, good_plan, check_good); }

TEST(Soak, FaultyModemsEndWithTheirCodeInTime) {
  soak("FaultyModemsEndWithTheirCodeInTime", FAULTY_SEEDS, faulty_plan, check_faulty);
}

}  // namespace
