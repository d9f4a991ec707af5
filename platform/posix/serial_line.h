// The serial end of a POSIX back end: the terminal device behind the UART (serial_device.h), its
// reads and writes classified once for every Unix. A read of nothing from a pseudo-terminal whose
// far end has closed, and EIO from an unplugged device, are a hang-up; EAGAIN and EINTR mean "not
// now"; any other error fails the line with the system's words. A short write is what the device
// took; the pacer keeps the rest.
//
// Which device stands for a port, and the sentences that tell why one cannot be used, are the
// system's own: its back end derives from SerialLine and supplies look() and open().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/serial_device.h"
#include "platform/realtime/ends.h"

namespace host {

// What a read or write that returned `n` with `error` in errno comes to.
realtime::LineIo read_result(ssize_t n, int error);
realtime::LineIo write_result(ssize_t n, int error);

class SerialLine : public realtime::SerialEnd {
 public:
  // `forced_kind`: feed the line as this kind ("pty", "uart" or "usb") whatever the device is;
  // empty or any other text: its own kind (MFW_LINE_KIND).
  SerialLine(const DeviceSystem& system, std::string forced_kind)
      : device_(system), forced_kind_(std::move(forced_kind)) {}

  const realtime::LineFacts& facts() const override { return facts_; }
  realtime::LineIo read(uint8_t* bytes, size_t count) override;
  realtime::LineIo write(const uint8_t* bytes, size_t count) override;
  int held() override { return device_.bytes_held(); }
  size_t unsent() override;
  void set_rate(uint32_t bits_per_second) override { device_.set_bit_rate(bits_per_second); }
  void release() override;

  int fd() const { return device_.fd(); }  // -1 while closed

 protected:
  // `path` opened as the line: 0, or errno's reason why not, with holding() for a busy device.
  int open_device(const std::string& path);
  Holding holding() const { return device_.holding(); }

  realtime::LineFacts facts_;

 private:
  SerialDevice device_;
  std::string forced_kind_;
};

}  // namespace host
