/*
 * Drives all runs from one poll loop. Devices enter a queue, start up to the jobs limit, are read
 * until their child exits, and are then recorded. Signals arrive through a signalfd, so SIGCHLD,
 * stop requests and window changes are handled inside the loop rather than in handlers. Each Slot
 * holds one device's row, run and result, while latest_ and replugged_ follow the devices a
 * watched folder adds and removes. Output is either a table redrawn in place on a terminal or one
 * plain line per event, and the report gets start, result and summary records.
 */
#include "station/station.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <langinfo.h>
#include <locale.h>
#include <map>
#include <memory>

#include "station/report.h"
#include "station/results.h"
#include "station/table.h"
#include "station/watch.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;
// The loop wakes at most five times a second, and so the table is redrawn no more often: each
// wake-up costs far more than the lines it reads, and the pipes hold whatever comes meanwhile
// (mfw's progress lines are a few bytes; a pipe takes 64 KiB).
constexpr auto LOOP_GAP = std::chrono::milliseconds(200);
constexpr auto REDRAW_GAP = LOOP_GAP;

void write_out(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that has gone, a pager quit: the runs go on regardless
    done += static_cast<size_t>(n);
  }
}

void write_err(const std::string& text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

// One device's run, from queued to recorded.
struct Slot {
  Row row;
  std::unique_ptr<Run> run;
  // Set by reap once waitpid reports this pid. Only then does the loop call finish, which resets
  // run.
  bool exited = false;
  // The exit status, or 128 plus the signal number for a killed child.
  int exit_code = 0;
  std::string last_output;  // mfw's last line on its standard output or error
  int last_tenth = 0;       // the last tenth of the transfer told in plain lines
};

class Station {
 public:
  // Only a reference is kept, so settings must outlive the Station.
  explicit Station(const Settings& settings) : settings_(settings) {}
  int run();

 private:
  bool setup(std::string& problem);
  void add_device(const std::string& device);
  void device_went(const std::string& device);
  void start_waiting();
  void take_signal();
  void reap();
  void take_output(Slot& slot);
  void take_progress(Slot& slot);
  void finish(Slot& slot);
  void event(const Slot& slot, const std::string& what);
  void say(const std::string& line);
  void draw(bool force);
  void clear_table();
  size_t running() const;
  int exit_code() const;

  const Settings& settings_;
  RunSetup run_setup_;  // with the report's absolute path, for every run's MFW_REPORT
  Report report_;
  std::unique_ptr<Watch> watch_;
  int signal_fd_ = -1;
  // Owns every slot in the order it was added. waiting_ and latest_ hold raw pointers into it, so
  // a slot erased here must first leave both, as device_went does.
  std::vector<std::unique_ptr<Slot>> slots_;
  std::deque<Slot*> waiting_;
  std::map<std::string, Slot*> latest_;    // each device's latest slot (--watch)
  std::map<std::string, bool> replugged_;  // came back while its run was on (--watch)
  Tally tally_;
  bool stopping_ = false;
  // Counts SIGINT and SIGTERM but not SIGHUP; the second counted signal passes SIGTERM on to the
  // runs.
  int stop_signals_ = 0;
  bool terminal_ = false, utf8_ = false;
  size_t columns_ = 80, lines_ = 24;
  size_t drawn_ = 0;  // table lines on the screen above the cursor
  bool dirty_ = false;
  Clock::time_point last_draw_{};
};

bool Station::setup(std::string& problem) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH}) sigaddset(&mask, s);
  // The signals are blocked before signalfd so they queue for it instead of taking their default
  // actions. Run::start unblocks them again in each child.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal_fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    problem = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!settings_.report.empty() && !report_.open(settings_.report, problem)) {
    problem = "the report " + printable(settings_.report) + " cannot be used: " + problem;
    return false;
  }
  run_setup_ = settings_.run;
  // Runs get the path Report::open resolved, or nothing when there is no report, so MFW_REPORT
  // names the station's own file.
  run_setup_.report = report_.is_open() ? report_.path() : "";
  if (settings_.watch) {
    watch_ = std::make_unique<Watch>(*settings_.watch);
    if (!watch_->start(problem)) return false;
  }
  const char* term = std::getenv("TERM");
  terminal_ = isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0);
  // setlocale must come first: nl_langinfo reports the C locale's codeset until it is called.
  setlocale(LC_CTYPE, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  return true;
}

size_t Station::running() const {
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->run != nullptr; }));
}

void Station::add_device(const std::string& device) {
  // A device already waiting is ignored, and a running one is only marked to be flashed again. A
  // device whose run has finished gets a new slot, so its old row stays in the table.
  if (auto it = latest_.find(device); it != latest_.end()) {
    if (it->second->row.state == "waiting") return;
    if (it->second->row.state == "running") {
      replugged_[device] = true;  // flashed again once this run is over
      return;
    }
  }
  auto slot = std::make_unique<Slot>();
  slot->row.device = device;
  slot->row.state = "waiting";
  waiting_.push_back(slot.get());
  latest_[device] = slot.get();
  slots_.push_back(std::move(slot));
  dirty_ = true;
}

void Station::device_went(const std::string& device) {
  replugged_.erase(device);
  const auto it = latest_.find(device);
  if (it == latest_.end()) return;
  Slot* slot = it->second;
  if (slot->row.state == "waiting") {
    // A waiting slot is dropped entirely, from waiting_, latest_ and slots_. A running slot goes
    // on, and only the event is told.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), slot), waiting_.end());
    latest_.erase(it);
    slots_.erase(std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.get() == slot; }));
    dirty_ = true;
    return;
  }
  event(*slot, "removed");
}

void Station::start_waiting() {
  while (!stopping_ && !waiting_.empty() &&
         (settings_.jobs <= 0 || running() < static_cast<size_t>(settings_.jobs))) {
    Slot& slot = *waiting_.front();
    waiting_.pop_front();
    slot.run = std::make_unique<Run>();
    std::string problem;
    // A run that cannot start counts at once as not-started, and the loop goes on to the next
    // waiting device.
    if (!slot.run->start(run_setup_, slot.row.device, problem)) {
      write_err("mfw-station: " + printable(slot.row.device) + ": " + problem + "\n");
      slot.run.reset();
      slot.row.state = "not-started";
      tally_.add(slot.row.state);
      if (report_.is_open()) {
        report_.write("result", {{"device", slot.row.device},
                                 {"exit_code", nullptr},
                                 {"result", slot.row.state},
                                 {"seconds", 0},
                                 {"message", problem}});
      }
      continue;
    }
    slot.row.state = "running";
    event(slot, "started");
    dirty_ = true;
  }
}

void Station::take_signal() {
  signalfd_siginfo info;
  while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) {
      reap();  // only then: waitpid takes a lock that a machine busy starting processes contends
    } else if (sig == SIGWINCH) {
      dirty_ = true;
    } else if (!stopping_) {
      stopping_ = true;
      say("mfw-station: stopping: no new flash starts; the " + std::to_string(running()) +
          " running finish (a second Ctrl-C or SIGTERM passes SIGTERM on to them)");
      if (sig != SIGHUP) ++stop_signals_;
    } else if (sig != SIGHUP && ++stop_signals_ == 2) {
      say("mfw-station: passing SIGTERM on to the " + std::to_string(running()) + " running");
      for (const auto& slot : slots_) {
        if (slot->run && !slot->exited) kill(slot->run->pid(), SIGTERM);
      }
    }
  }
}

void Station::reap() {
  for (;;) {
    int status = 0;
    // WNOHANG in a loop collects every exited child, since several exits may arrive as one
    // SIGCHLD.
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (const auto& slot : slots_) {
      if (slot->run && slot->run->pid() == pid && !slot->exited) {
        slot->exited = true;
        // For example, a run killed by SIGTERM (15) records 143.
        slot->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
  }
}

void Station::take_output(Slot& slot) {
  std::vector<std::string> lines;
  slot.run->read_output(lines);
  for (std::string& line : lines) {
    // mfw's own indentation and DOS line ends mean nothing here.
    const size_t first = line.find_first_not_of(" \t");
    const size_t last = line.find_last_not_of(" \t\r");
    // Blank lines are skipped and do not replace last_output.
    if (first == std::string::npos) continue;
    // For example, "  Erasing...\r" becomes "Erasing...".
    line = line.substr(first, last - first + 1);
    slot.last_output = line;
    if (!terminal_) event(slot, printable(line));
  }
}

void Station::take_progress(Slot& slot) {
  std::vector<std::string> lines;
  slot.run->read_progress(lines);
  for (const std::string& line : lines) {
    const Progress p = parse_progress_line(line);
    if (p.kind == Progress::PHASE) {
      slot.row.phase = printable(p.phase);
      event(slot, "phase " + slot.row.phase);
    } else if (p.kind == Progress::PERCENT) {
      slot.row.percent = p.number;
      // Plain lines tell each tenth, not each percent.
      if (p.number / 10 > slot.last_tenth) {
        slot.last_tenth = p.number / 10;
        event(slot, std::to_string(slot.last_tenth * 10) + "%");
      }
    }
    dirty_ = true;
  }
}

void Station::finish(Slot& slot) {
  // Reads what is left on both pipes before the run is reset, so mfw's last lines still reach
  // last_output and the progress.
  take_output(slot);
  take_progress(slot);
  slot.row.seconds = std::chrono::duration<double>(Clock::now() - slot.run->started()).count();
  slot.row.state = result_word(slot.exit_code);
  // Resetting run closes its pipes and frees the place that start_waiting fills next.
  slot.run.reset();
  tally_.add(slot.row.state);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", slot.row.seconds);
  event(slot, (slot.exit_code == 0 ? "ok" : "failed: " + slot.row.state) + ", exit " +
                  std::to_string(slot.exit_code) + " after " + seconds + " s");
  if (report_.is_open()) {
    nlohmann::ordered_json fields = {{"device", slot.row.device},
                                     {"exit_code", slot.exit_code},
                                     {"result", slot.row.state},
                                     {"seconds", std::round(slot.row.seconds * 1000) / 1000}};
    fields["message"] =
        slot.last_output.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(slot.last_output);
    report_.write("result", fields);
  }
  dirty_ = true;
  // A device that came back during its run is queued again only now, after its result is recorded.
  if (replugged_.erase(slot.row.device) > 0) add_device(slot.row.device);
}

// A plain line, when standard output is not a terminal: the device's name first.
void Station::event(const Slot& slot, const std::string& what) {
  if (!terminal_) write_out(printable(slot.row.device) + ": " + what + "\n");
}

void Station::say(const std::string& line) {
  // On a terminal the table is wiped, the line is printed where it stood, and the table is drawn
  // again beneath it.
  if (terminal_) {
    clear_table();
    write_out(line + "\n");
    dirty_ = true;
    draw(true);
  } else {
    write_out(line + "\n");
  }
}

void Station::clear_table() {
  // Moves the cursor up over the drawn lines and erases from there to the end of the screen.
  if (drawn_ > 0) write_out("\r\x1b[" + std::to_string(drawn_) + "A\x1b[J");
  drawn_ = 0;
}

void Station::draw(bool force) {
  if (!terminal_ || !dirty_) return;
  const auto now = Clock::now();
  // Draws that are not forced happen at most once per REDRAW_GAP.
  if (!force && now - last_draw_ < REDRAW_GAP) return;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    columns_ = size.ws_col;
    lines_ = size.ws_row > 0 ? size.ws_row : 24;
  }
  std::vector<Row> rows;
  for (const auto& slot : slots_) {
    rows.push_back(slot->row);
    // Running rows show the time elapsed so far on a copy, so the slots keep their stored seconds.
    if (slot->run) rows.back().seconds = std::chrono::duration<double>(now - slot->run->started()).count();
  }
  // Only what fits on the screen can be redrawn in place: the latest rows, under the heading.
  const size_t room = lines_ > 3 ? lines_ - 2 : 1;
  if (rows.size() > room) rows.erase(rows.begin(), rows.end() - static_cast<long>(room));
  const std::vector<std::string> lines = render_table(rows, columns_, utf8_);
  // Each line is cleared before it is written over, and lines left from a taller table are erased
  // below.
  std::string out = drawn_ > 0 ? "\r\x1b[" + std::to_string(drawn_) + "A" : "\r";
  for (const std::string& line : lines) out += "\x1b[2K" + line + "\n";
  if (lines.size() < drawn_) out += "\x1b[J";
  write_out(out);
  drawn_ = lines.size();
  dirty_ = false;
  last_draw_ = now;
}

int Station::exit_code() const {
  // Any failed run, not-started ones included, outranks a stop: the code is 1 even when devices
  // were left waiting.
  if (tally_.failed() > 0) return STATION_RUN_FAILED;
  if (!waiting_.empty()) return STATION_STOPPED;
  return STATION_ALL_SUCCEEDED;
}

int Station::run() {
  const auto started = Clock::now();
  // Starting one LOOP_GAP in the past lets the first pass skip the pause.
  auto last_wake = started - LOOP_GAP;
  std::string problem;
  if (!setup(problem)) {
    write_err("mfw-station: " + problem + "\n");
    return STATION_SYSTEM;
  }
  if (report_.is_open()) {
    nlohmann::ordered_json fields = {{"mfw", settings_.run.mfw}, {"jobs", settings_.jobs}};
    fields["rate"] = settings_.run.rate.empty() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(std::stol(settings_.run.rate));
    if (settings_.watch)
      fields["watch"] = *settings_.watch;
    else
      fields["devices"] = settings_.devices;
    report_.write("start", fields);
  }
  for (const std::string& device : settings_.devices) add_device(device);

  for (;;) {
    // When the watch is not watching, the folder is looked at again on every pass, and the timeout
    // set below wakes the loop each second for it.
    if (watch_ && !watch_->watching()) {
      std::vector<std::string> appeared;
      watch_->look_again(appeared);
      for (const std::string& device : appeared) add_device(device);
    }
    // Finished runs first (exited, and everything they wrote taken in): their places go to waiting
    // devices before the loop sleeps, which may be for good once nothing else runs.
    std::vector<Slot*> finished;  // finish() may add a slot: not while the list is walked
    for (const auto& slot : slots_) {
      if (slot->run && slot->exited) finished.push_back(slot.get());
    }
    for (Slot* slot : finished) finish(*slot);
    start_waiting();
    // The loop ends only with nothing running, and then only once stopping, or once the queue is
    // empty when there is no watch. With a watch, only a signal ends it.
    if (running() == 0 && (stopping_ || (!watch_ && waiting_.empty()))) break;
    // While a run is on, a second without a redraw marks the table dirty, so the elapsed times
    // move on.
    if (terminal_ && running() > 0 && Clock::now() - last_draw_ >= std::chrono::seconds(1)) dirty_ = true;
    draw(false);

    std::vector<pollfd> fds = {{signal_fd_, POLLIN, 0}};
    if (watch_ && watch_->watching()) fds.push_back({watch_->fd(), POLLIN, 0});
    std::vector<Slot*> polled;
    for (const auto& slot : slots_) {
      if (!slot->run) continue;
      for (int fd : {slot->run->output_fd(), slot->run->progress_fd()}) {
        if (fd < 0) continue;
        fds.push_back({fd, POLLIN, 0});
        // polled pairs with fds from the first pipe entry on: polled[i - next] is the slot of
        // fds[i].
        polled.push_back(slot.get());
      }
    }
    int timeout = -1;
    if (terminal_ && running() > 0) timeout = 1000;  // the elapsed time moves on
    if (watch_ && !watch_->watching()) timeout = 1000;
    // A pending redraw caps the wait at what is left of REDRAW_GAP, but never below zero.
    if (terminal_ && dirty_) {
      const auto left = REDRAW_GAP - (Clock::now() - last_draw_);
      timeout =
          std::max(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
    const auto since = Clock::now() - last_wake;
    // The pause keeps wake-ups at least LOOP_GAP apart, and its length comes off the timeout. For
    // example, 50 ms after the last wake it sleeps 150 ms, and a 1000 ms timeout becomes 850 ms;
    // -1 stays -1.
    if (since < LOOP_GAP) {
      const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(LOOP_GAP - since).count();
      const timespec gap{0, static_cast<long>(pause)};
      nanosleep(&gap, nullptr);
      if (timeout > 0) timeout = std::max(0, timeout - static_cast<int>(pause / 1000000));
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    last_wake = Clock::now();
    // EINTR is not an error here; the loop simply goes round again.
    if (ready < 0 && errno != EINTR) {
      write_err(std::string("mfw-station: poll: ") + std::strerror(errno) + "\n");
      return STATION_SYSTEM;
    }
    // fds[0] is always the signalfd.
    if (fds[0].revents) take_signal();
    size_t next = 1;
    // The watch descriptor, when it is polled, always sits at index 1.
    if (watch_ && fds.size() > 1 && fds[1].fd == watch_->fd()) {
      if (fds[1].revents) {
        std::vector<std::string> appeared, went;
        watch_->read_events(appeared, went);
        // Removals go first, so a device that left and came back within one batch ends up queued
        // again or marked replugged, not dropped.
        for (const std::string& device : went) device_went(device);
        for (const std::string& device : appeared) add_device(device);
      }
      next = 2;
    }
    for (size_t i = next; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Slot& slot = *polled[i - next];
      if (!slot.run) continue;
      if (fds[i].fd == slot.run->output_fd())
        take_output(slot);
      else
        take_progress(slot);
    }
  }

  // The last forced draw shows every row in its final state.
  draw(true);
  if (terminal_) {
    for (const auto& slot : slots_) {
      // On a terminal, mfw's lines were not printed as they came, so each unsuccessful device's
      // last line is shown under the table.
      if (slot->row.state != "ok" && slot->row.state != "waiting" && !slot->last_output.empty()) {
        write_out(short_name(slot->row.device) + ": " + printable(slot->last_output) + "\n");
      }
    }
  }
  // The loop can leave devices waiting only when it stopped, so these are the devices a stop left
  // unflashed.
  const int not_started = static_cast<int>(waiting_.size());
  write_out(tally_.summary(not_started) + "\n");
  const int code = exit_code();
  if (report_.is_open()) {
    // The station's own share of the processor (its runs not counted), for the bench's figures.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    // User and system time are added together; for example, 1.2 s user and 0.3 s system give 1.5.
    const double cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                       static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    report_.write("summary", {{"succeeded", tally_.succeeded()},
                              {"failed", tally_.failed()},
                              {"by_result", tally_.by_result()},
                              {"not_started", not_started},
                              {"exit_code", code},
                              {"cpu_seconds", std::round(cpu * 1000) / 1000},
                              {"wall_seconds", std::round(wall * 1000) / 1000}});
  }
  return code;
}

}  // namespace

// The Station lives only for this call, so the settings it refers to outlive it.
int run_station(const Settings& settings) { return Station(settings).run(); }

}  // namespace station
