/*
 * Maps an mfw exit code to one short result word and counts runs by that word. result_word tries
 * the table first, then the 4 to 12 range, then signal numbers, and otherwise falls back to
 * "exit-N". Tally treats only the word "ok" as success, so every other word, including
 * "not-started", counts as a failure.
 */
#include "station/results.h"

#include <signal.h>
#include <string.h>

namespace station {

namespace {

struct Word {
  int code;
  const char* word;
};

// mfw's exit codes (man mfw), each as one word.
constexpr Word WORDS[] = {
    {0, "ok"},
    {1, "declined"},
    {3, "nothing-done"},
    {13, "not-responding"},
    {15, "handshake"},
    {16, "platform"},
    {18, "country"},
    {24, "line-checksum"},
    {25, "bad-crc"},
    {26, "gap-timeout"},
    {27, "erase-error"},
    {28, "write-error"},
    {29, "voltage"},
    {30, "image-corrupted"},
    {31, "unknown-message"},
    {32, "unknown-reply"},
    {71, "setup-failed"},
    {127, "not-started"},
};

}  // namespace

std::string result_word(int exit_code) {
  for (const Word& w : WORDS) {
    if (w.code == exit_code) return w.word;
  }
  // Codes 4 to 12 that are not in the table share one word.
  if (exit_code >= 4 && exit_code <= 12) return "bad-option";
  // Codes above 128 are read as 128 plus a signal number, the form station.cpp gives killed runs.
  // For example, 143 gives sigabbrev_np(15), "TERM", and so "SIGTERM". An unnamed signal falls
  // through to "exit-N".
  if (exit_code > 128 && exit_code < 128 + NSIG) {
    const char* name = sigabbrev_np(exit_code - 128);
    if (name) return std::string("SIG") + name;
  }
  return "exit-" + std::to_string(exit_code);
}

int Tally::succeeded() const {
  const auto ok = counts_.find("ok");
  return ok == counts_.end() ? 0 : ok->second;
}

int Tally::failed() const {
  int failed = 0;
  for (const auto& [result, count] : counts_) {
    if (result != "ok") failed += count;
  }
  return failed;
}

std::string Tally::summary(int not_started) const {
  // Every result is either "ok" or not, so succeeded plus failed covers every added run.
  const int runs = succeeded() + failed();
  std::string text = std::to_string(runs) + (runs == 1 ? " run: " : " runs: ") + std::to_string(succeeded()) +
                     " succeeded, " + std::to_string(failed()) + " failed";
  if (failed() > 0) {
    std::string list;
    for (const auto& [result, count] : counts_) {
      if (result == "ok") continue;
      // std::map walks its keys in sorted order, so the failure list comes out alphabetical, e.g.
      // "bad-crc 1, platform 1".
      list += (list.empty() ? "" : ", ") + result + " " + std::to_string(count);
    }
    text += " (" + list + ")";
  }
  if (not_started > 0) text += "; " + std::to_string(not_started) + " not started";
  return text;
}

}  // namespace station
