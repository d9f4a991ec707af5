// Writes text to a file from a thread of its own, so that whoever hands it the text never waits for
// the file: a FIFO whose reader stops, a busy disk or a stuck network mount holds that thread only.
// What waits is bounded: past `capacity` bytes not yet written, the writer is given up and takes
// nothing more. The thread owns the descriptor and closes it itself, also when it is left behind
// in a write that never returns, so its number is never reused under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace wire {

class TraceWriter {
 public:
  // Why the writer stopped taking text.
  enum class Stop { none, failed, fell_behind };

  static constexpr size_t CAPACITY = 256 * 1024;

  explicit TraceWriter(size_t capacity = CAPACITY) : capacity_(capacity) {}
  ~TraceWriter() { finish(std::chrono::milliseconds(0)); }
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Takes `fd` (a FIFO's non-blocking) and starts the thread.
  void start(int fd);
  bool running() const { return state_ != nullptr; }

  // Queues `text`. False when the writer has stopped (see stopped()), now or before.
  bool put(const std::string& text);
  // Why the writer stopped, and for a failed write the system's words; Stop::none while it runs.
  Stop stopped(std::string* reason) const;

  // Gives the writer up to `limit` to write what is queued, then lets it go: a writer still busy
  // then is left to end by itself and counts as fallen behind. Stop::none when all was written;
  // `reason` as for stopped().
  Stop finish(std::chrono::milliseconds limit, std::string* reason = nullptr);

 private:
  struct State;
  size_t capacity_;
  std::shared_ptr<State> state_;
};

}  // namespace wire
