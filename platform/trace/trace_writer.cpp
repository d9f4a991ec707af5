#include "platform/trace/trace_writer.h"

#include "platform/trace/private_file.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace wire {

namespace {

// While a FIFO takes nothing, how often the writer looks whether it has been let go.
constexpr int FIFO_POLL_MS = 50;
// Text gathers this long before it is written: a few writes a second, not one per event.
constexpr std::chrono::milliseconds GATHER{20};

}  // namespace

// Shared by the thread and its owner, so either may be the last to let it go.
struct TraceWriter::State {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;
  std::string queued;      // handed over, not yet taken by the thread
  size_t in_hand = 0;      // taken by the thread, not yet written
  bool closing = false;    // write what is queued, then end
  bool let_go = false;     // end as soon as possible; what is queued is dropped
  bool ended = false;      // the thread has closed the file
  Stop stop = Stop::none;  // why no more text is taken
  std::string reason;      // for Stop::failed

  // Writes all of `text`. Empty, or the system's words for a write that failed; "" also when let go.
  std::string write_all(const std::string& text) {
#ifdef _WIN32
    // A disk file or NUL: a write blocks until it is done or has failed, and leaves no FIFO to wait on.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    size_t at = 0;
    while (at < text.size()) {
      DWORD written = 0;
      if (!WriteFile(h, text.data() + at, static_cast<DWORD>(text.size() - at), &written, nullptr))
        return windows_words(GetLastError());
      if (written == 0) return windows_words(ERROR_WRITE_FAULT);
      at += written;
    }
    return "";
#else
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {  // a FIFO whose reader is behind
        pollfd p{fd, POLLOUT, 0};
        (void)poll(&p, 1, FIFO_POLL_MS);
        std::lock_guard<std::mutex> lock(mutex);
        if (let_go) return "";
        continue;
      }
      return std::strerror(n < 0 ? errno : EIO);
    }
    return "";
#endif
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !queued.empty() || closing || let_go; });
      changed.wait_for(lock, GATHER, [this] { return closing || let_go; });
      if (let_go || queued.empty()) break;
      std::string text;
      text.swap(queued);
      in_hand = text.size();
      lock.unlock();
      const std::string failure = write_all(text);
      lock.lock();
      in_hand = 0;
      if (!failure.empty() && stop == Stop::none) {
        stop = Stop::failed;
        reason = failure;
        queued.clear();
        break;
      }
      changed.notify_all();
    }
#ifdef _WIN32
    _close(fd);  // and the handle under it
#else
    ::close(fd);
#endif
    ended = true;
    changed.notify_all();
  }
};

void TraceWriter::start(int fd) {
  finish(std::chrono::milliseconds(0));
  state_ = std::make_shared<State>();
  state_->fd = fd;
#ifndef _WIN32
  // Signals are the main line's business: the writer starts with them all blocked, so none that the
  // run takes through its own means (a signalfd) lands in this thread.
  sigset_t all{}, previous{};
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
#endif
  std::thread([state = state_] { state->run(); }).detach();
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
}

bool TraceWriter::put(const std::string& text) {
  if (state_ == nullptr) return false;
  State& s = *state_;
  bool taken = false;
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    was_empty = s.queued.empty();
    if (s.stop != Stop::none) return false;
    if (s.queued.size() + s.in_hand + text.size() > capacity_) {
      s.stop = Stop::fell_behind;
      s.let_go = true;
      s.queued.clear();
    } else {
      s.queued += text;
      taken = true;
    }
  }
  if (!taken || was_empty) s.changed.notify_all();  // the writer waits only for a first line
  return taken;
}

TraceWriter::Stop TraceWriter::stopped(std::string* reason) const {
  if (state_ == nullptr) return Stop::none;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (reason != nullptr) *reason = state_->reason;
  return state_->stop;
}

// The thread is detached from the start: one that is left in a write that never returns must not
// hold up the end of the process, which a thread still to be joined would.
TraceWriter::Stop TraceWriter::finish(std::chrono::milliseconds limit, std::string* reason) {
  if (state_ == nullptr) return Stop::none;
  State& s = *state_;
  Stop stop = Stop::none;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.closing = true;
    s.changed.notify_all();
    if (!s.changed.wait_for(lock, limit, [&s] { return s.ended; }) && s.stop == Stop::none) {
      s.stop = Stop::fell_behind;
    }
    s.let_go = true;
    s.changed.notify_all();
    stop = s.stop;
    if (reason != nullptr) *reason = s.reason;
  }
  state_.reset();
  return stop;
}

}  // namespace wire
