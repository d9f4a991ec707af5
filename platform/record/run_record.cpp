/*
 * Keeps an account of one run from the observer's events, then writes it out when the run ends. It
 * appends the account as one JSON line to the report file and sends the progress lines. Each phase
 * sets the current stage. The stage decides whether bytes sent count for the loader or for the
 * code. It also decides whether XOFF and XON from the modem add to the code's held time. ended
 * acts only once, and json fills in null for whatever never happened.
 */
#include "platform/record/run_record.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/realtime/modem_identity_text.h"
#include "platform/record/safe_file.h"

namespace record {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint8_t XOFF = 0x13;
constexpr uint8_t XON = 0x11;
// A start bit, eight data bits and a stop bit. At 115200 bits per second, one character takes
// about 86806 ns.
constexpr double BITS_PER_CHARACTER = 10;  // 8N1

// "2026-12-17T17:00:00.123Z": the wall clock now, in UTC.
std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  // Whole seconds and the millisecond fraction both come from this one count, so they agree: 1234
  // ms gives second 1 and ".234Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t whole = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&whole, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime returns its length n, and the milliseconds and Z are written straight after it.
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// To `per` parts of a unit: divided last, so 0.118 comes out as the double nearest to it.
double rounded(double value, double per) { return std::round(value * per) / per; }

// To the millisecond.
double in_seconds(Nanoseconds span) {
  // For example, 1234567890 ns gives 1.235.
  return rounded(static_cast<double>(span) / platform::NS_PER_SECOND, 1000);
}

// An empty text stands for unknown and goes out as null.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The phases whose bytes are a stage's: its transfer, and its last bytes leaving while the verdict
// is awaited.
bool is_phase(const char* name, const char* transfer) {
  const std::string text = name;
  // For example, both "code" and "verdict on the code" count as the code's phase.
  return text == transfer || text == std::string("verdict on the ") + transfer;
}

}  // namespace

RunRecord::~RunRecord() {
  if (report_fd_ >= 0) ::close(report_fd_);
}

std::string RunRecord::start_report(const std::string& path) {
  std::string problem;
  // The problem text is returned as open_to_append left it. Later writes and the destructor act
  // only when report_fd_ is not negative.
  report_fd_ = open_to_append(path, &problem);
  return problem;
}

std::string RunRecord::start_progress(int fd) { return progress_.start(fd); }

// Counts from the time given to started.
double RunRecord::seconds(Nanoseconds at) const { return in_seconds(at - start_); }

void RunRecord::started(Nanoseconds at) {
  start_ = at;
  started_utc_ = utc_now();
}

void RunRecord::line_opened(const std::string& path, const char* line_kind) {
  char real[PATH_MAX];
  // The path is resolved through links where possible; otherwise it is kept as given.
  resolved_ = realpath(path.c_str(), real) != nullptr ? real : path;
  line_kind_ = line_kind;
}

void RunRecord::rate(uint32_t bits_per_second) {
  // rate_ keeps the first rate reported, and line_rate_ follows each change. After 9600 and then
  // 115200, they are 9600 and 115200.
  if (rate_ == 0) rate_ = bits_per_second;
  line_rate_ = bits_per_second;
}

void RunRecord::phase(Nanoseconds at, const char* name) {
  phases_.push_back(Phase{name, at});
  progress_.phase(name);
  if (is_phase(name, "loader")) {
    stage_ = Stage::loader;
    loader_seen_ = true;
  } else if (is_phase(name, "code")) {
    stage_ = Stage::code;
    code_seen_ = true;
  } else {
    stage_ = Stage::other;
  }
}

void RunRecord::identity(const ModemIdentity& identity) { identities_.push_back(identity); }

void RunRecord::sent(Nanoseconds at, size_t count) {
  // Bytes sent in a phase outside the loader and the code are not counted.
  if (stage_ == Stage::loader) loader_bytes_ += count;
  if (stage_ != Stage::code) return;
  // The first code write records the rate, the time and its count, which are the base for
  // utilisation.
  if (code_bytes_ == 0) {
    code_rate_ = line_rate_;
    code_line_.first = at;
    code_line_.first_count = count;
  }
  code_line_.last = at;
  code_bytes_ += count;
  // Without a known code size, no percentage is sent.
  if (facts_.code_bytes == 0) return;
  // For example, 21000 of 50000 bytes gives 42. Bytes beyond the expected size stay at 100.
  const int percent = static_cast<int>(std::min<uint64_t>(100, code_bytes_ * 100 / facts_.code_bytes));
  if (percent == percent_) return;
  percent_ = percent;
  progress_.percent(percent);
}

// The modem's XOFF holds the line until its XON: time the PC could not fill.
void RunRecord::received(Nanoseconds at, const uint8_t* bytes, size_t count) {
  if (stage_ != Stage::code) return;
  for (size_t i = 0; i < count; ++i) {
    // Only the first XOFF of a hold starts it, and an XON with no hold open is ignored. A hold
    // still open at the end is not counted.
    if (bytes[i] == XOFF && code_line_.held_since == platform::NEVER) code_line_.held_since = at;
    if (bytes[i] == XON && code_line_.held_since != platform::NEVER) {
      code_line_.held += at - code_line_.held_since;
      code_line_.held_since = platform::NEVER;
    }
  }
}

void RunRecord::ended(Nanoseconds at, int exit_code, const std::string& message, const std::string& signal) {
  // Later calls are ignored, so the report is written only once.
  if (ended_) return;
  ended_ = true;
  ended_at_ = at;
  ended_utc_ = utc_now();
  exit_code_ = exit_code;
  message_ = message;
  signal_ = signal;
  progress_.end(exit_code);
  write_report();
}

std::string RunRecord::json() const {
  Json record;
  record["format"] = "mfw-run";
  record["version"] = 1;
  record["started"] = text_or_null(started_utc_);
  record["ended"] = text_or_null(ended_utc_);
  record["host"] = text_or_null(facts_.host);
  record["mfw"] = {{"version", facts_.version}, {"commit", text_or_null(facts_.commit)}};
  char crc[8];
  std::snprintf(crc, sizeof crc, "0x%04X", static_cast<unsigned>(facts_.firmware_crc));
  record["firmware"] = {{"name", facts_.firmware_name}, {"crc", crc}, {"generated", facts_.generated_image}};
  record["device"] = {{"given", text_or_null(facts_.device_given)},
                      {"resolved", text_or_null(resolved_)},
                      {"line_kind", text_or_null(line_kind_)}};
  record["rate"] = rate_ != 0 ? Json(rate_) : Json(nullptr);

  Json identities = Json::array();
  for (const ModemIdentity& m : identities_) {
    Json entry;
    entry["stage"] = realtime::stage_name(m.stage);
    entry["acknowledgement"] = m.acknowledgement != 0 ? Json(m.acknowledgement) : Json(nullptr);
    static const char* const names[] = {"country", "platform", "third_byte", "fourth_byte"};
    for (uint8_t i = 0; i < 4; ++i)
      entry[names[i]] = i < m.identity_count ? Json(m.identity[i]) : Json(nullptr);
    entry["outcome"] = m.outcome;
    entry["accepted"] = m.outcome == facts_.accepted_outcome;
    identities.push_back(entry);
  }
  record["identity"] = identities;

  Json phases = Json::array();
  for (size_t i = 0; i < phases_.size(); ++i) {
    // Each phase lasts until the next one starts, or else until the end. If the run has not ended,
    // the last phase lasts zero. Phases at 1 s and 4 s with an end at 10 s last 3 s and 6 s.
    const Nanoseconds until = i + 1 < phases_.size() ? phases_[i + 1].start
                              : ended_               ? ended_at_
                                                     : phases_[i].start;
    phases.push_back({{"name", phases_[i].name},
                      {"start", seconds(phases_[i].start)},
                      {"duration", in_seconds(until - phases_[i].start)}});
  }
  record["phases"] = phases;
  record["bytes"] = {{"loader", loader_seen_ ? Json(loader_bytes_) : Json(nullptr)},
                     {"code", code_seen_ ? Json(code_bytes_) : Json(nullptr)}};

  // The code's characters after the first write, over the line time from the first write to the
  // last without the modem's holds (the first write's characters went out before it).
  Json utilisation = nullptr;
  const Nanoseconds span = code_line_.last - code_line_.first;
  // For example: at 115200, 10000 bytes with a first write of 1000, a span of 1 s and a hold of
  // 0.2 s. Then 9000 × 86805.6 ns = 0.78125 s, divided by 0.8 s, gives 0.9766.
  if (code_rate_ != 0 && code_bytes_ > code_line_.first_count && span > code_line_.held) {
    const double character = BITS_PER_CHARACTER * platform::NS_PER_SECOND / code_rate_;
    utilisation = rounded(static_cast<double>(code_bytes_ - code_line_.first_count) * character /
                              static_cast<double>(span - code_line_.held),
                          10000);
  }
  record["utilisation"] = utilisation;
  // Null until ended has run.
  record["exit"] = ended_ ? Json{{"code", exit_code_}, {"message", message_}} : Json(nullptr);
  record["signal"] = text_or_null(signal_);
  record["hangup_outlived"] = hangup_outlived_;
  // Names from the environment or the filesystem may hold any bytes: what is not UTF-8 is replaced.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One write, so that runs that share the file never interleave their lines.
void RunRecord::write_report() {
  if (report_fd_ < 0) return;
  std::string line;
  // If building the record throws, the exception's text goes to report_ when one is set, and
  // nothing is written.
  try {
    line = json() + "\n";
  } catch (const std::exception& e) {
    if (report_) report_(e.what());
    return;
  }
  ssize_t n;
  do {
    n = ::write(report_fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A short write counts as a failure, and so does a negative one, which is reported with errno's
  // text.
  if (n == static_cast<ssize_t>(line.size())) return;
  if (report_) report_(n < 0 ? std::strerror(errno) : "only part of the record was written");
}

}  // namespace record
