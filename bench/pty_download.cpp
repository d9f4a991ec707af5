// Whole downloads of build/mfw into build/modemsim on pseudo-terminals at 115200 bit/s, in real time.
//
//   build/bench/bench_pty_download [--parallel N] [--single-only] [--kind pty|uart|usb]
//                                  [--baseline PATH [--rounds R]] [--load L] [--trace file|stalled-fifo]
//
// First one download alone, then N (default 8) side by side, each on its own pseudo-terminal with
// its own modemsim (erase 0.3 s, short delays; an XOFF held for 0.2 s during the loader). --kind
// feeds the pseudo-terminal with another kind of line's strategy (MFW_LINE_KIND), to measure what
// that strategy costs where no such device can be had. --baseline compares this build's mfw with
// another mfw binary, so that both meet the same load on a shared machine: R rounds (default 3),
// each one download of either at the same time ("alone"), then N of each side by side, all at
// once; then the medians of both side by side. --load starts L busy loops for the whole run (and
// ends them): a busy machine, where a late wake-up idles the line; they share the processors this
// program may use, so `taskset -c 2-7` before it confines mfw, modemsim and the loops alike.
// --trace gives each mfw a trace (MFW_TRACE): a file, or a FIFO whose reader never reads, which must
// cost the line nothing. For each download it prints:
//   - the code transfer's line utilisation: the bits of the code stream (10 per byte, 8N1) over the
//     seconds from the modem's second "erased" report to the stream's last byte, times the bit rate;
//   - mfw's CPU time (user + system, from wait4) over its wall time, for the whole run;
//   - the wall time of the run and of the code transfer;
//   - the most bytes that reached the modem after its XOFF.
// Every download must succeed: mfw exits 0 and the modem's flash holds the carried firmware.
// Targets: utilisation at least 0.97, CPU at most 3 % of one core, N side by side as fast as one.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/firmware_image.h"
#include "modem/flash_file.h"
#include "tests/e2e/pty_download.h"

namespace {

constexpr double BIT_RATE = 115200;
constexpr double BITS_PER_BYTE = 10;  // start, eight data bits, stop

struct Figures {
  bool ok = false;
  std::string problem;
  double run_seconds = 0, cpu_seconds = 0;
  double code_seconds = 0, utilisation = 0;
  double modemsim_cpu = 0;
  int past_xoff = -1;
};

std::string line_kind = "pty";
std::string trace_kind;  // empty: no trace

// Where each download's trace goes: a file, or a FIFO with a reader that never reads. The FIFOs'
// readers stay open until the benchmark ends.
class TraceTargets {
 public:
  TraceTargets() : folder_("mfw-bench-trace") {}
  ~TraceTargets() {
    for (int fd : readers_) close(fd);
  }
  std::string next() {
    const std::string path = (folder_.path() / std::to_string(count_++)).string();
    if (trace_kind != "stalled-fifo") return path;
    if (mkfifo(path.c_str(), 0600) != 0) return path;
    readers_.push_back(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return path;
  }

 private:
  test_support::TempFolder folder_;
  std::vector<int> readers_;
  int count_ = 0;
};
TraceTargets* traces = nullptr;

// Processes that only spin, at the normal priority, for as long as this object lives.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The times (seconds since modemsim started) of the modem's trace lines that carry `event`.
std::vector<double> trace_times(const std::string& trace, const std::string& event) {
  std::vector<double> times;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("modemsim ", 0) != 0 || line.find("  " + event) == std::string::npos) continue;
    times.push_back(std::atof(line.c_str() + std::strlen("modemsim ")));
  }
  return times;
}

e2e::DownloadSetup download_setup(const std::string& mfw_program) {
  e2e::DownloadSetup s;
  s.mfw = mfw_program;
  s.modemsim = MODEMSIM_PROGRAM;
  s.mfw_arguments = {"/b=115200", "/p"};
  s.modemsim_arguments = e2e::quick_modem();
  // The loader's transfer, not the code's, is held: the code's utilisation stays the line's own.
  for (const char* a : {"--xoff", "3000@0.2", "--fault-stage", "loader"}) s.modemsim_arguments.push_back(a);
  s.mfw_environment = {"MFW_LINE_KIND=" + line_kind};
  if (traces != nullptr) s.mfw_environment.push_back("MFW_TRACE=" + traces->next());
  return s;
}

Figures measure(e2e::PtyDownload& d, const std::vector<uint8_t>& expected_flash) {
  Figures f;
  if (!d.finish()) {
    f.problem = d.problem;
    return f;
  }
  f.run_seconds = d.mfw().wall_seconds();
  f.cpu_seconds = d.mfw().cpu_seconds();
  f.modemsim_cpu = d.modemsim().cpu_seconds();
  const std::vector<double> erased = trace_times(d.modemsim().err(), "erased");
  const std::vector<double> end = trace_times(d.modemsim().err(), "end of file after byte");
  if (d.mfw().exit_code() != 0) {
    f.problem = "mfw exit code " + std::to_string(d.mfw().exit_code()) + ": " + d.mfw().err();
  } else if (d.flash() != expected_flash) {
    f.problem = "the modem's flash differs from the carried firmware";
  } else if (erased.size() < 2 || end.size() < 2) {
    f.problem = "the modem's trace lacks the code transfer";
  } else {
    size_t code_bytes = 0;
    for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) code_bytes += CARRIED_IMAGE.code.length[b];
    const std::string& log = d.modemsim().err();
    const size_t at = log.find("at most ");
    if (at != std::string::npos) f.past_xoff = std::atoi(log.c_str() + at + std::strlen("at most "));
    f.code_seconds = end[1] - erased[1];
    f.utilisation = static_cast<double>(code_bytes) * BITS_PER_BYTE / (f.code_seconds * BIT_RATE);
    f.ok = true;
  }
  return f;
}

void print(const char* label, const Figures& f) {
  if (!f.ok) {
    std::printf("%-12s FAILED: %s\n", label, f.problem.c_str());
    return;
  }
  std::printf(
      "%-12s run %6.2f s  code %6.2f s  utilisation %.4f  mfw CPU %5.2f s = %5.2f %%  past XOFF %d  "
      "(modemsim CPU %.2f s)\n",
      label, f.run_seconds, f.code_seconds, f.utilisation, f.cpu_seconds, 100 * f.cpu_seconds / f.run_seconds,
      f.past_xoff, f.modemsim_cpu);
}

// One download of each program named, all side by side.
std::vector<Figures> downloads(const std::vector<std::string>& programs,
                               const std::vector<uint8_t>& expected_flash) {
  std::vector<std::unique_ptr<e2e::PtyDownload>> running;
  const int count = static_cast<int>(programs.size());
  std::vector<Figures> figures(programs.size());
  for (int i = 0; i < count; ++i) {
    running.push_back(std::make_unique<e2e::PtyDownload>(download_setup(programs[static_cast<size_t>(i)])));
    if (!running.back()->start()) figures[static_cast<size_t>(i)].problem = running.back()->problem;
  }
  for (int i = 0; i < count; ++i) {
    if (figures[static_cast<size_t>(i)].problem.empty()) {
      figures[static_cast<size_t>(i)] = measure(*running[static_cast<size_t>(i)], expected_flash);
    }
  }
  return figures;
}

// The side-by-side set's worst figures, or not ok when one download failed.
struct SetFigures {
  bool ok = false;
  double slowest_run = 0, slowest_code = 0, lowest_utilisation = 1, highest_cpu = 0, mean_cpu = 0;
};

// The figures of the downloads of `program` among a set run side by side.
SetFigures side_by_side(const std::vector<std::string>& programs, const std::vector<Figures>& figures,
                        const std::string& program) {
  SetFigures set;
  set.ok = true;
  size_t count = 0;
  for (size_t i = 0; i < figures.size(); ++i) count += programs[i] == program;
  for (size_t i = 0; i < figures.size(); ++i) {
    if (programs[i] != program) continue;
    const Figures& f = figures[i];
    char label[24];
    std::snprintf(label, sizeof label, "#%zu", i + 1);
    print(label, f);
    if (!f.ok) {
      set.ok = false;
      continue;
    }
    const double cpu = 100 * f.cpu_seconds / f.run_seconds;
    set.slowest_run = std::max(set.slowest_run, f.run_seconds);
    set.slowest_code = std::max(set.slowest_code, f.code_seconds);
    set.lowest_utilisation = std::min(set.lowest_utilisation, f.utilisation);
    set.highest_cpu = std::max(set.highest_cpu, cpu);
    set.mean_cpu += cpu / static_cast<double>(count);
  }
  return set;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One program's figures over the rounds of a comparison.
struct Series {
  std::string program;
  std::vector<double> utilisation, cpu, set_utilisation, set_highest_cpu, set_mean_cpu, set_code;
};

int compare(const std::string& baseline, int parallel, int rounds,
            const std::vector<uint8_t>& expected_flash) {
  Series series[2] = {{MFW_PROGRAM, {}, {}, {}, {}, {}, {}}, {baseline, {}, {}, {}, {}, {}, {}}};
  int status = 0;
  for (int round = 0; round < rounds; ++round) {
    // One download of each at the same time (which starts first alternates): alone but for the
    // other, which costs a few per cent of one core, so a shared machine's load changes meet both.
    const std::vector<std::string> pair = {series[round % 2].program, series[(round + 1) % 2].program};
    const std::vector<Figures> pair_figures = downloads(pair, expected_flash);
    for (size_t i = 0; i < pair.size(); ++i) {
      Series& s = series[(static_cast<size_t>(round) + i) % 2];
      const Figures& f = pair_figures[i];
      std::printf("\nround %d, %s alone (beside one of the other):\n", round + 1, s.program.c_str());
      print("alone", f);
      if (!f.ok) {
        status = 1;
        continue;
      }
      s.utilisation.push_back(f.utilisation);
      s.cpu.push_back(100 * f.cpu_seconds / f.run_seconds);
    }
    // Both programs' sets at once, started alternately: the same load for both.
    std::vector<std::string> programs;
    for (int i = 0; i < 2 * parallel; ++i) programs.push_back(series[(round + i) % 2].program);
    const std::vector<Figures> figures = downloads(programs, expected_flash);
    for (Series& s : series) {
      std::printf("\nround %d, %d of %s side by side (with as many of the other):\n", round + 1, parallel,
                  s.program.c_str());
      const SetFigures set = side_by_side(programs, figures, s.program);
      if (!set.ok) {
        status = 1;
        continue;
      }
      s.set_utilisation.push_back(set.lowest_utilisation);
      s.set_highest_cpu.push_back(set.highest_cpu);
      s.set_mean_cpu.push_back(set.mean_cpu);
      s.set_code.push_back(set.slowest_code);
    }
  }
  std::printf("\nmedians over %d rounds            %12s %12s\n", rounds, "this build", "baseline");
  const auto row = [&](const char* what, std::vector<double> Series::*values, const char* format) {
    std::printf("%-32s", what);
    for (const Series& s : series) {
      char cell[32];
      std::snprintf(cell, sizeof cell, format, median(s.*values));
      std::printf(" %12s", cell);
    }
    std::printf("\n");
  };
  row("alone: code utilisation", &Series::utilisation, "%.4f");
  row("alone: mfw CPU %", &Series::cpu, "%.2f");
  row("side by side: lowest utilisation", &Series::set_utilisation, "%.4f");
  row("side by side: slowest code s", &Series::set_code, "%.2f");
  row("side by side: mean mfw CPU %", &Series::set_mean_cpu, "%.2f");
  row("side by side: highest mfw CPU %", &Series::set_highest_cpu, "%.2f");
  return status;
}

// A count from 1 to 64 and nothing else ("abc" and "8x" are refused, not taken as 1 or 8).
bool parse_count(const char* text, int& count) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 64) return false;
  count = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int parallel = 8;
  int rounds = 3;
  bool single_only = false;
  std::string baseline;
  int load = 0;
  const option options[] = {
      {"parallel", required_argument, nullptr, 'p'}, {"single-only", no_argument, nullptr, 's'},
      {"kind", required_argument, nullptr, 'k'},     {"baseline", required_argument, nullptr, 'b'},
      {"rounds", required_argument, nullptr, 'r'},   {"load", required_argument, nullptr, 'l'},
      {"trace", required_argument, nullptr, 't'},    {nullptr, 0, nullptr, 0}};
  bool usable = true;
  for (int chosen; usable && (chosen = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (chosen) {
      case 'p': usable = parse_count(optarg, parallel); break;
      case 's': single_only = true; break;
      case 'k':
        line_kind = optarg;
        usable = line_kind == "pty" || line_kind == "uart" || line_kind == "usb";
        break;
      case 'b': baseline = optarg; break;
      case 'r': usable = parse_count(optarg, rounds); break;
      case 'l': usable = parse_count(optarg, load); break;
      case 't':
        trace_kind = optarg;
        usable = trace_kind == "file" || trace_kind == "stalled-fifo";
        break;
      default: usable = false;
    }
  }
  if (!usable || optind != argc) {
    std::fprintf(stderr,
                 "usage: %s [--parallel N] [--single-only] [--kind pty|uart|usb] [--baseline PATH [--rounds "
                 "R]] [--load L] [--trace file|stalled-fifo]\n"
                 "N, R and L are whole numbers from 1 to 64\n",
                 argv[0]);
    return 2;
  }
  const std::vector<uint8_t> expected_flash = modem::flash_after_download(CARRIED_IMAGE);
  const BusyLoops busy(load);
  TraceTargets trace_targets;
  if (!trace_kind.empty()) traces = &trace_targets;
  if (load > 0) std::printf("With %d busy loops running beside the downloads.\n", load);
  if (!baseline.empty()) return compare(baseline, parallel, rounds, expected_flash);
  int status = 0;

  std::printf("One download at 115200 bit/s on a pseudo-terminal fed as a line of kind %s:\n",
              line_kind.c_str());
  const Figures single = downloads({MFW_PROGRAM}, expected_flash)[0];
  print("alone", single);
  if (!single.ok) status = 1;
  if (single_only) return status;

  std::printf("\n%d downloads side by side, each on its own pseudo-terminal:\n", parallel);
  const std::vector<std::string> programs(static_cast<size_t>(parallel), MFW_PROGRAM);
  const SetFigures set = side_by_side(programs, downloads(programs, expected_flash), MFW_PROGRAM);
  if (set.ok && single.ok) {
    std::printf(
        "\nslowest of %d: run %.2f s (%.3f x alone), code %.2f s (%.3f x alone); "
        "lowest utilisation %.4f; highest mfw CPU %.2f %%\n",
        parallel, set.slowest_run, set.slowest_run / single.run_seconds, set.slowest_code,
        set.slowest_code / single.code_seconds, set.lowest_utilisation, set.highest_cpu);
  }
  return set.ok ? status : 1;
}
