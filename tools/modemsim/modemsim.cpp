// modemsim: the modem's download mode on a pseudo-terminal, in real time, for mfw to talk to.
#include <getopt.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "image/firmware_image.h"
#include "mfw_commit.h"
#include "modem/download_modem.h"
#include "modem/flash_file.h"
#include "modem/pty_modem.h"
#include "platform/trace/wire_trace.h"

namespace {

// EXIT_FLASH_DIFFERS is returned only when the run itself ended without trouble; a line error or
// an unwritable flash file gives EXIT_TROUBLE even when the flash also differs.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FLASH_DIFFERS = 1;
constexpr int EXIT_TROUBLE = 2;

// The usage text; %s is the program's name as it was started.
constexpr const char* USAGE =
    "Usage: %s [OPTION]... [DEVICE]\n"
    "The modem's download mode on a pseudo-terminal, for mfw. Without DEVICE it\n"
    "opens a new pseudo-terminal pair and prints the path of its slave side on a\n"
    "line of its own: give that to mfw in MFW_DEVICE. With DEVICE it uses that\n"
    "terminal device instead.\n"
    "\n"
    "  --flash FILE          write the flash memory (1 MiB) to FILE at the end\n"
    "  --trace FILE          write a timestamped log of every byte on the line each\n"
    "                        way and of the bit rate changes to FILE (as mfw's\n"
    "                        MFW_TRACE)\n"
    "  --check               compare the flash with what the carried code stream\n"
    "                        writes; exit 0 when equal, 1 when not\n"
    "  --idle SECONDS        end once the PC has been silent this long while the\n"
    "                        modem waits on it (default 5; 20 when a fault is set);\n"
    "                        --quiet is its old name\n"
    "  --timeout SECONDS     end after this long in any case (default: no limit)\n"
    "  --erase SECONDS       time the flash takes to erase (default 1.5)\n"
    "  --crc SECONDS         time from the last record to the verdict (default 0.3)\n"
    "  --restart SECONDS     time the loader takes to start after its verdict\n"
    "                        (default 0.2)\n"
    "  --reset SECONDS       time the new code takes to start after its verdict\n"
    "                        (default 1)\n"
    "  --verbose             trace the exchange on standard error\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "\n"
    "Faults; each hits both stages unless --fault-stage names one:\n"
    "  --fault-stage STAGE   loader, code or both: whose handshake and transfer the\n"
    "                        faults hit\n"
    "  --silent              send nothing at all\n"
    "  --ack BYTE            acknowledge the wake-up with BYTE\n"
    "  --noise N             send N bytes of line noise before the acknowledgement\n"
    "  --probe-reply BYTE    answer the rate probe with BYTE\n"
    "  --probe-early         answer the probe at once, while the PC still drains\n"
    "  --no-probe-reply      never answer the probe\n"
    "  --country BYTE        identity: country code (default 0xE2)\n"
    "  --platform BYTE       identity: platform code (default 13)\n"
    "  --third BYTE          identity: third byte (default 0)\n"
    "  --fourth BYTE         identity: fourth byte (default 1)\n"
    "  --report BYTE@N       send BYTE after byte N of the transfer and take no more\n"
    "                        of it\n"
    "  --xoff N[@SECONDS]    send XOFF after byte N of the transfer, XON SECONDS\n"
    "                        later (without SECONDS, never)\n"
    "  --verdict BYTE        give BYTE as the verdict\n"
    "  --no-verdict          give no verdict\n"
    "  --late-verdict SECONDS  give the verdict SECONDS later than usual\n"
    "\n"
    "BYTE and N are decimal or 0x-prefixed hexadecimal. A value may also follow its\n"
    "option after \"=\" (--erase=0.5), and an option may be shortened while it stays\n"
    "unambiguous.\n"
    "Exit status: 0 at the end of a run (with --check: when the flash is right), 1\n"
    "when --check finds the flash wrong, 2 on a usage or system error.\n";

// The option handlers fill these fields. The fault values go into stage once, and main copies
// stage to the loader, the code or both, as loader_faults and code_faults say. quiet_given lets
// main raise the default idle limit only when no idle time was given. parse sets any_fault from
// Option::is_fault.
struct Settings {
  const char* device = nullptr;
  const char* flash_file = nullptr;
  const char* trace_file = nullptr;
  bool check = false;
  bool verbose = false;
  bool quiet_given = false;
  bool any_fault = false;
  bool loader_faults = true;
  bool code_faults = true;
  modem::PtyModem::Limits limits;
  modem::Timings timings;
  modem::StageFaults stage;
  bool silent = false;
};

// With base 0, strtoul reads decimal, 0x-prefixed hex and, for a leading 0, octal ("010" is 8).
// Empty text, trailing characters, overflow (ERANGE), values above max and a leading '-' are all
// rejected. A leading '-' would otherwise be negated into a huge value.
bool parse_number(const char* text, unsigned long max, unsigned long& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 0);
  return errno == 0 && *end == '\0' && value <= max && text[0] != '-';
}

bool parse_byte(const char* text, uint8_t& byte) {
  unsigned long value;
  if (!parse_number(text, 0xFF, value)) return false;
  byte = static_cast<uint8_t>(value);
  return true;
}

// The value is rounded to the nearest nanosecond, so "1.5" gives 1500000000. The test !(seconds >=
// 0) also rejects NaN.
bool parse_seconds(const char* text, modem::Nanoseconds& time) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  double seconds = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !(seconds >= 0) || seconds > 1e6) return false;
  time = static_cast<modem::Nanoseconds>(seconds * 1e9 + 0.5);
  return true;
}

// Splits "A@B"; true when the '@' is there.
bool split_at(const char* text, std::string& a, std::string& b) {
  // Everything before the first '@' goes to a and the rest to b, so "0x1B@100" gives "0x1B" and
  // "100". Without an '@', a takes all of the text and b is empty.
  std::string_view all(text);
  size_t at = all.find('@');
  a = std::string(all.substr(0, at));
  b = at == std::string_view::npos ? std::string() : std::string(all.substr(at + 1));
  return at != std::string_view::npos;
}

bool parse_count(const char* text, uint32_t& count) {
  unsigned long value;
  // Zero is rejected, so a count that is set is at least 1; main reads an xoff_after of 0 as no
  // XOFF fault.
  if (!parse_number(text, 0xFFFFFFFF, value) || value == 0) return false;
  count = static_cast<uint32_t>(value);
  return true;
}

// Each option's index in OPTIONS, plus 256, is what getopt_long returns for it, and parse maps
// that value back to the row.
struct Option {
  const char* name;
  bool takes_value;
  bool is_fault;
  bool (*apply)(Settings& s, const char* value);  // false when the value is wrong
};

// The lambdas capture nothing, so each converts to the plain function pointer in Option. The file
// options keep optarg itself, which points into argv and stays valid for the whole run.
constexpr Option OPTIONS[] = {
    {"--flash", true, false, [](Settings& s, const char* v) { return (s.flash_file = v) != nullptr; }},
    {"--trace", true, false, [](Settings& s, const char* v) { return (s.trace_file = v) != nullptr; }},
    {"--check", false, false, [](Settings& s, const char*) { return s.check = true; }},
    {"--verbose", false, false, [](Settings& s, const char*) { return s.verbose = true; }},
    {"--idle", true, false,
     [](Settings& s, const char* v) { return s.quiet_given = parse_seconds(v, s.limits.quiet); }},
    {"--quiet", true, false,
     [](Settings& s, const char* v) { return s.quiet_given = parse_seconds(v, s.limits.quiet); }},
    {"--timeout", true, false, [](Settings& s, const char* v) { return parse_seconds(v, s.limits.timeout); }},
    {"--erase", true, false, [](Settings& s, const char* v) { return parse_seconds(v, s.timings.erase); }},
    {"--crc", true, false,
     [](Settings& s, const char* v) { return parse_seconds(v, s.timings.calculate_crc); }},
    {"--restart", true, false,
     [](Settings& s, const char* v) { return parse_seconds(v, s.timings.restart); }},
    {"--reset", true, false, [](Settings& s, const char* v) { return parse_seconds(v, s.timings.reset); }},
    {"--fault-stage", true, false,
     [](Settings& s, const char* v) {
       // Both flags are set before the word is checked. An unknown word still returns false, so
       // parse stops the program anyway.
       std::string_view stage = v;
       s.loader_faults = stage != "code";
       s.code_faults = stage != "loader";
       return stage == "loader" || stage == "code" || stage == "both";
     }},
    {"--silent", false, true, [](Settings& s, const char*) { return s.silent = true; }},
    {"--ack", true, true, [](Settings& s, const char* v) { return parse_byte(v, s.stage.ack); }},
    {"--noise", true, true,
     [](Settings& s, const char* v) { return parse_byte(v, s.stage.noise_before_ack); }},
    {"--probe-reply", true, true,
     [](Settings& s, const char* v) { return parse_byte(v, s.stage.probe_reply); }},
    {"--probe-early", false, true,
     [](Settings& s, const char*) {
       s.stage.probe_reply_when = modem::ProbeReply::at_once;
       return true;
     }},
    {"--no-probe-reply", false, true,
     [](Settings& s, const char*) {
       s.stage.probe_reply_when = modem::ProbeReply::never;
       return true;
     }},
    {"--country", true, true, [](Settings& s, const char* v) { return parse_byte(v, s.stage.country); }},
    {"--platform", true, true, [](Settings& s, const char* v) { return parse_byte(v, s.stage.platform); }},
    {"--third", true, true, [](Settings& s, const char* v) { return parse_byte(v, s.stage.third); }},
    {"--fourth", true, true, [](Settings& s, const char* v) { return parse_byte(v, s.stage.fourth); }},
    {"--report", true, true,
     [](Settings& s, const char* v) {
       std::string byte, after;
       // Both parts are required: without '@', split_at returns false, and the byte and count are
       // then never parsed.
       return split_at(v, byte, after) && parse_byte(byte.c_str(), s.stage.report) &&
              parse_count(after.c_str(), s.stage.report_after);
     }},
    {"--xoff", true, true,
     [](Settings& s, const char* v) {
       std::string after, delay;
       // Without '@', only the count is parsed and xon_delay keeps the value it already holds.
       bool has_delay = split_at(v, after, delay);
       return parse_count(after.c_str(), s.stage.xoff_after) &&
              (!has_delay || parse_seconds(delay.c_str(), s.stage.xon_delay));
     }},
    {"--verdict", true, true, [](Settings& s, const char* v) { return parse_byte(v, s.stage.verdict); }},
    {"--no-verdict", false, true, [](Settings& s, const char*) { return s.stage.verdict_missing = true; }},
    {"--late-verdict", true, true,
     [](Settings& s, const char* v) { return parse_seconds(v, s.stage.verdict_delay); }},
};

constexpr size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];
// Both values are below 256, so they cannot collide with the option indices; 'h' is also the short
// option string, which makes -h mean --help.
constexpr int HELP = 'h';
constexpr int VERSION = 'V';

// Returns false with a message on standard error when the command line is wrong; glibc's getopt_long
// takes "--name value", "--name=value" and unambiguous abbreviations, and says what is wrong itself.
bool parse(int argc, char** argv, Settings& s, bool& help, bool& version) {
  std::vector<option> table;
  for (size_t i = 0; i < OPTION_COUNT; ++i) {
    // getopt_long wants names without the leading "--", so the pointer skips two characters of the
    // literal, which lives for the whole program.
    table.push_back({OPTIONS[i].name + 2, OPTIONS[i].takes_value ? required_argument : no_argument, nullptr,
                     static_cast<int>(256 + i)});
  }
  table.push_back({"help", no_argument, nullptr, HELP});
  table.push_back({"version", no_argument, nullptr, VERSION});
  // getopt_long needs this all-zero entry to find the end of the table.
  table.push_back({nullptr, 0, nullptr, 0});
  // With opterr set, getopt_long prints its own message for an unknown, ambiguous or valueless
  // option and returns '?', which the chosen < 256 branch turns into a failure.
  opterr = 1;
  for (;;) {
    const int chosen = getopt_long(argc, argv, "h", table.data(), nullptr);
    if (chosen == -1) break;
    // Parsing stops at the first --help or --version, so any option after it is never checked.
    if (chosen == HELP || chosen == VERSION) {
      (chosen == HELP ? help : version) = true;
      return true;
    }
    if (chosen < 256) {
      std::fprintf(stderr, "modemsim: see --help\n");
      return false;
    }
    const Option& o = OPTIONS[chosen - 256];
    if (!o.apply(s, optarg)) {
      std::fprintf(stderr, "modemsim: %s: %s is not a value it takes (see --help)\n", o.name, optarg);
      return false;
    }
    // A fault option counts only after its value has been accepted.
    s.any_fault = s.any_fault || o.is_fault;
  }
  // glibc's getopt_long moves operands to the end of argv by default, so the device name may
  // appear among the options.
  if (optind < argc) s.device = argv[optind++];
  if (optind < argc) {
    std::fprintf(stderr, "modemsim: one device at most: %s is one too many (see --help)\n", argv[optind]);
    return false;
  }
  return true;
}

// Lets the plain-function trace callback reach the link for timestamps; while link is null, events
// show 0.000.
struct TraceContext {
  const modem::PtyModem* link = nullptr;
};

void trace(void* context, const char* event, uint32_t value) {
  const auto* c = static_cast<const TraceContext*>(context);
  // elapsed() is read as nanoseconds and shown as seconds with millisecond places.
  double seconds = c->link ? static_cast<double>(c->link->elapsed()) / 1e9 : 0.0;
  std::fprintf(stderr, "modemsim %9.3f  %s %u\n", seconds, event, value);
}

const char* end_text(modem::PtyModem::End end) {
  switch (end) {
    case modem::PtyModem::End::quiet: return "the line went quiet";
    case modem::PtyModem::End::timeout: return "time limit reached";
    case modem::PtyModem::End::stopped: return "stopped by a signal";
    case modem::PtyModem::End::error: return "line error";
  }
  // This is reached only for a value outside the enumerators named in the switch.
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bool help = false, version = false;
  // parse has already printed what was wrong.
  if (!parse(argc, argv, s, help, version)) return EXIT_TROUBLE;
  // Installed as mfw-modemsim, built as modemsim: it answers to the name it was started by.
  const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "modemsim";
  if (help) {
    std::printf(USAGE, name.c_str());
    return EXIT_OK;
  }
  if (version) {
    std::printf("%s %s (mfw's modem simulator)\n%s\n", name.c_str(), MFW_VERSION,
                MFW_COMMIT[0] != 0 ? ("built from commit " + std::string(MFW_COMMIT)).c_str()
                                   : "not built from a git checkout");
    return EXIT_OK;
  }
  // A faulty modem leaves the PC waiting out its own limits (up to about 15 s for a verdict).
  if (!s.quiet_given && s.any_fault) s.limits.quiet = 20000 * modem::MILLISECOND;

  // A stage left out by --fault-stage keeps a default StageFaults; silent is set for the whole
  // modem, whatever the stage.
  modem::Faults faults;
  faults.silent = s.silent;
  if (s.loader_faults) faults.loader = s.stage;
  if (s.code_faults) faults.code = s.stage;
  modem::DownloadModem modem(s.timings, faults);

  modem::PtyPair pair;
  int fd = -1;
  if (s.device) {
    fd = modem::open_terminal(s.device);
    if (fd < 0) {
      std::fprintf(stderr, "modemsim: cannot use %s: %s\n", s.device, std::strerror(errno));
      return EXIT_TROUBLE;
    }
  } else {
    if (!modem::open_pty_pair(pair)) {
      std::fprintf(stderr, "modemsim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
      return EXIT_TROUBLE;
    }
    // The simulator speaks on the master side, while mfw opens the slave path printed below.
    fd = pair.master;
    std::printf("%s\n", pair.slave_path.c_str());
    // The flush makes the path reach a reader on a pipe before the run starts, because stdout is
    // fully buffered there.
    std::fflush(stdout);
  }

  // The stop signals are taken through a descriptor that the run watches with the line.
  sigset_t stopping{};
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGHUP);
  // Blocking the signals keeps their default action from ending the process, so they wait in the
  // signalfd until the run reads them and ends as stopped.
  sigprocmask(SIG_BLOCK, &stopping, nullptr);
  s.limits.stop_fd = signalfd(-1, &stopping, SFD_CLOEXEC);

  modem::PtyModem link(fd, modem);
  wire::WireTrace wire_trace;
  // A trace file that cannot be opened ends the program before the run; later trouble is only
  // reported through the on_failure callback.
  if (s.trace_file != nullptr) {
    const std::string problem = wire_trace.open(s.trace_file);
    if (!problem.empty()) {
      std::fprintf(stderr, "modemsim: cannot write the trace %s: %s\n", s.trace_file, problem.c_str());
      return EXIT_TROUBLE;
    }
    // The callback captures s by reference, which is valid because s lives until main returns.
    wire_trace.on_failure([&s](const std::string& reason) {
      std::fprintf(stderr, "modemsim: the trace %s stopped: %s\n", s.trace_file, reason.c_str());
    });
    link.set_wire_trace(&wire_trace);
  }
  TraceContext context{&link};
  if (s.verbose) modem.set_trace(trace, &context);
  modem::PtyModem::End end = link.run(s.limits);
  // errno is saved at once, because the printing below may change it before the line error is
  // reported.
  int run_errno = errno;

  if (s.verbose || end == modem::PtyModem::End::error) {
    std::fprintf(stderr, "modemsim: %s%s%s; %s; loader %u bytes, code %u bytes, %u configuration lines\n",
                 end_text(end), end == modem::PtyModem::End::error ? ": " : "",
                 end == modem::PtyModem::End::error ? std::strerror(run_errno) : "",
                 modem::state_name(modem.state()), modem.loader_transfer().bytes, modem.code_transfer().bytes,
                 modem.config_lines());
  }
  if (faults.loader.xoff_after != 0 || faults.code.xoff_after != 0) {
    std::fprintf(stderr, "modemsim: at most %u bytes came after an XOFF\n", modem.most_past_xoff());
  }
  // How well the PC kept the line busy through the code, as the modem saw it: the stream's character
  // times (8N1) over the transfer's line time without the modem's own holds.
  const modem::TransferSummary& code = modem.code_transfer();
  // The summary needs the end of file record and a nonzero divisor for the character time and bit
  // rate. The line time must also be positive, so the division has a positive denominator.
  // Utilisation is bytes times character time over line time: 10000 bytes of 1000000 ns each over
  // 12.5e9 ns gives 0.8.
  if (code.end_of_file && modem.user_divisor() != 0 && code.ended - code.began > code.held) {
    const double line_time = static_cast<double>(code.ended - code.began - code.held);
    std::fprintf(stderr,
                 "modemsim: code transfer %u bytes in %.3f s of line time: utilisation %.4f at %u bit/s\n",
                 code.bytes, line_time / 1e9,
                 static_cast<double>(code.bytes) * static_cast<double>(character_time(modem.user_divisor())) /
                     line_time,
                 bit_rate(modem.user_divisor()));
  }
  // Always said: a PC that refused the modem must have sent exactly one 0 and nothing after it.
  if (modem.refusals() != 0) {
    std::fprintf(stderr, "modemsim: refused %u time(s); %u byte(s) after the end\n", modem.refusals(),
                 modem.bytes_after_over());
  }
  // The line is closed only after every report that reads the modem's state.
  if (s.device) {
    close(fd);
  } else {
    modem::close_pty_pair(pair);
  }

  // Ending on quiet, timeout or a stop signal counts as a normal end of run.
  int status = end == modem::PtyModem::End::error ? EXIT_TROUBLE : EXIT_OK;
  // The flash file is written even after a line error, so a broken run can still be examined.
  if (s.flash_file && !modem::write_flash_file(modem.flash(), s.flash_file)) {
    std::fprintf(stderr, "modemsim: cannot write %s: %s\n", s.flash_file, std::strerror(errno));
    status = EXIT_TROUBLE;
  }
  if (s.check) {
    // The expected contents come from CARRIED_IMAGE, built into this program, and the whole
    // FLASH_SIZE range is compared.
    std::vector<uint8_t> expected = modem::flash_after_download(CARRIED_IMAGE);
    bool equal = std::memcmp(expected.data(), modem.flash(), modem::FLASH_SIZE) == 0;
    std::fprintf(stderr, "modemsim: the flash %s what the carried code stream writes\n",
                 equal ? "holds" : "does not hold");
    if (!equal && status == EXIT_OK) status = EXIT_FLASH_DIFFERS;
  }
  return status;
}
