// A DownloadModem in real time on a terminal device, normally the master side of a pseudo-terminal
// whose slave the PC program opens.
//
// A pseudo-terminal carries bytes, not bit times, so the rate is read from the device's settings:
// on Linux the master reports the slave's termios, that is the rate the PC program set. A change of
// rate is noticed by reading the settings again, every 2 ms while the modem waits for one (around
// the rate probe), and before each batch of bytes read or written. A byte from the PC counts as
// sent at the rate read when it is taken, or at any rate the line had since the bytes before it
// were taken when the modem checks the rate (the probe): the kernel hands the bytes written on the
// slave to the master's reader later, through a worker, while a rate change shows at once, so a
// byte written just before the PC's next change can be read after it. The modem's own bytes go out one
// character time apart at the rate the PC set. One thread, woken by poll and by the modem's own timers; no
// busy loop.
#pragma once

#include <cstdint>
#include <string>

#include "modem/download_modem.h"
#include "platform/uart_regs.h"

namespace wire {
class WireTrace;
}

namespace modem {

struct PtyPair {
  int master = -1;
  int slave = -1;  // kept open so the master never sees a hang-up while no PC holds the slave
  std::string slave_path;
};

// Opens a new pseudo-terminal pair, both sides raw 8N1, the master non-blocking. False with errno
// set on failure; nothing stays open then.
bool open_pty_pair(PtyPair& pair);
void close_pty_pair(PtyPair& pair);

// Opens a terminal device, raw 8N1 and non-blocking; -1 with errno set on failure.
int open_terminal(const char* path);

// The divisor of the rate in `fd`'s settings (115200 / bit/s, rounded); 0 when it has none.
uint16_t read_divisor(int fd);

class PtyModem {
 public:
  struct Limits {
    // Ends once the modem has been woken, has nothing of its own to do, and nothing has crossed
    // the line for this long.
    Nanoseconds quiet = 5000 * MILLISECOND;
    Nanoseconds timeout = NEVER;  // ends after this long in any case
    // Ends when this descriptor becomes readable (a signalfd, say): watched in the same poll as
    // the line, so a stop that comes just before a sleep still ends it.
    int stop_fd = -1;
  };
  enum class End { quiet, timeout, stopped, error };

  PtyModem(int fd, DownloadModem& modem);
  // Every byte each way and each rate change into `trace` (modemsim --trace); null: none.
  void set_wire_trace(wire::WireTrace* trace) { trace_ = trace; }

  // Runs the modem until one of the limits ends it. On End::error, errno tells why.
  End run(const Limits& limits);

  // Time since run() started.
  Nanoseconds elapsed() const;

 private:
  Nanoseconds clock() const;
  void read_rate(Nanoseconds now);
  uint16_t divisor_of_byte() const;
  void collect_output();
  bool write_due(Nanoseconds now);
  bool read_available(Nanoseconds now);

  static constexpr size_t QUEUE = 4096;  // a power of two; the modem never has this much to say

  int fd_;
  DownloadModem& modem_;
  wire::WireTrace* trace_ = nullptr;
  Nanoseconds start_ = 0;
  uint16_t divisor_ = 0;
  // The rates the line had since bytes were last taken from it, the present one included.
  static constexpr size_t RATES_KEPT = 8;
  uint16_t divisors_since_read_[RATES_KEPT] = {};
  size_t divisors_since_read_count_ = 0;
  Nanoseconds last_activity_ = 0;
  Nanoseconds next_write_ = 0;
  Nanoseconds hangup_until_ = 0;  // no PC on the line: look again then
  bool write_blocked_ = false;
  uint8_t queue_[QUEUE] = {};
  size_t queue_first_ = 0;
  size_t queue_count_ = 0;
};

}  // namespace modem
