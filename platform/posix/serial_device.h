// The terminal device that stands behind the virtual PC's UART: a serial port, a
// /dev/serial/by-id link or the slave side of a pseudo-terminal.
//
// It is held exclusively (its UUCP lock file, flock and TIOCEXCL) in raw 8N1 with no kernel flow
// control at all, since the program does XON/XOFF itself; DTR and RTS are raised and HUPCL is
// cleared, so they stay up after the program ends. Its own modes are given back at the release, but
// for the line's rate and frame, which stay as the run left them (a UART keeps its programming), and
// HUPCL, which stays off; the lock file is removed. A fault signal does the same (fault_rescue.h). The bit
// rate follows the UART's divisor. The device never paces anything: the machine writes each byte when the
// UART model starts to shift it out.
//
//   open          false with errno's reason when the device cannot be used; nothing stays open or
//                 written then. Busy (EBUSY): a live UUCP lock file, another program's exclusive mode
//                 (refused even to root, who could open it anyway) or its flock. The lock file is
//                 written where the lock directory lets us (device_facts.h), a stale one replaced
//   set_bit_rate  the nearest standard termios speed, after what a real port holds has gone out; the
//                 device keeps its rate when that fails
//   read, write   non-blocking, as read(2) and write(2)
//   output_queue  bytes the kernel still holds for sending (TIOCOUTQ); 0 when it cannot tell
//   bytes_held    what the device says is still to go: the output queue, and on a UART one more
//                 while its transmitter is not empty (TIOCSERGETLSR); -1 when it cannot tell (a
//                 pseudo-terminal, an empty queue with nothing known of the transmitter behind it)
//   release       gives the device back without waiting for its output (no tcdrain; what a real
//                 port still holds is dropped); idempotent
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/realtime/line_reason.h"
#include "platform/schedule/line_pacer.h"

namespace host {

// What holds a busy device, when the open can tell.
enum class Holding : uint8_t { unknown, exclusive, lock, lock_file };

using schedule::line_strategy;
using schedule::LineKind;
using schedule::LineStrategy;

// What only the system can tell of a device or do with it beyond POSIX, supplied by its back end
// (platform/linux); an entry left empty is something the system cannot do.
struct DeviceSystem {
  // The kind of the open device `st`; the slave side of a pseudo-terminal is never a modem. Empty:
  // every device counts as a pseudo-terminal.
  LineKind (*kind_of)(const struct stat& st) = nullptr;
  // The driver's receive latency made as short as it allows (a USB adapter's timer): what to give
  // back to `unhurry` at the release, or -1 when nothing was changed.
  int (*hurry)(int fd) = nullptr;
  void (*unhurry)(int fd, int before) = nullptr;
  // Whether the transmitter behind the driver's queue is empty (1) or not (0); -1: cannot tell.
  int (*transmitter_empty)(int fd) = nullptr;
};

const char* line_kind_name(LineKind kind);
// "pty", "uart" or "usb" (the names line_kind_name gives); false for any other text.
bool parse_line_kind(const std::string& name, LineKind* kind);

class SerialDevice {
 public:
  explicit SerialDevice(const DeviceSystem& system) : system_(system) {}
  ~SerialDevice() { release(); }
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  bool open(const std::string& path, int* error);
  Holding holding() const { return holding_; }  // after an open that failed with EBUSY
  bool is_open() const { return fd_ >= 0; }
  // The slave side of a pseudo-terminal: a write reaches the far end at once, nothing paces it.
  bool is_pseudo_terminal() const { return pseudo_terminal_; }
  LineKind kind() const { return kind_; }
  const LineStrategy& strategy() const { return strategy_; }
  // Feeds the line as another kind would be fed, to measure that kind's strategy where no such
  // device can be had (a pseudo-terminal standing in for a UART, say).
  void force_kind(LineKind kind) {
    kind_ = kind;
    strategy_ = line_strategy(kind);
  }
  int fd() const { return fd_; }

  void set_bit_rate(uint32_t bits_per_second);
  ssize_t read(uint8_t* bytes, size_t count);
  ssize_t write(const uint8_t* bytes, size_t count);
  int output_queue() const;
  int bytes_held() const;
  void release();

 private:
  DeviceSystem system_;
  int fd_ = -1;
  bool pseudo_terminal_ = false;
  Holding holding_ = Holding::unknown;

  LineKind kind_ = LineKind::pseudo_terminal;
  LineStrategy strategy_ = line_strategy(LineKind::pseudo_terminal);
  int saved_serial_flags_ = -1;  // what hurry() changed, to give back; -1: untouched
  termios saved_modes_{};        // the device's own modes, as found at the open
  bool saved_modes_known_ = false;
  std::string lock_file_;           // its UUCP lock file
  bool lock_file_written_ = false;  // written by us, to remove at the release

  void give_back(int fd);
  void remove_lock_file();
};

}  // namespace host
