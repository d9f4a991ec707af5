#include "platform/posix/serial_line.h"

#include <cerrno>
#include <cstring>

namespace host {

using realtime::LineFault;
using realtime::LineIo;

namespace {
bool not_now(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
}  // namespace

LineIo read_result(ssize_t n, int error) {
  if (n > 0) return LineIo{n, LineFault::none, {}};
  if (n < 0 && not_now(error)) return {};
  // A pseudo-terminal whose master has closed reads 0; a device unplugged fails with EIO.
  if (n == 0 || error == EIO) return LineIo{0, LineFault::hung_up, {}};
  return LineIo{0, LineFault::failed, std::strerror(error)};
}

LineIo write_result(ssize_t n, int error) {
  if (n >= 0) return LineIo{n, LineFault::none, {}};
  if (not_now(error)) return {};
  if (error == EIO) return LineIo{0, LineFault::hung_up, {}};
  return LineIo{0, LineFault::failed, std::strerror(error)};
}

LineIo SerialLine::read(uint8_t* bytes, size_t count) {
  const ssize_t n = device_.read(bytes, count);
  return read_result(n, n < 0 ? errno : 0);
}

LineIo SerialLine::write(const uint8_t* bytes, size_t count) {
  const ssize_t n = device_.write(bytes, count);
  return write_result(n, n < 0 ? errno : 0);
}

// A pseudo-terminal's far end reads what it is given at once: never tcdrain, which on a
// pseudo-terminal waits for that reader.
size_t SerialLine::unsent() {
  return device_.is_pseudo_terminal() ? 0 : static_cast<size_t>(device_.output_queue());
}

int SerialLine::open_device(const std::string& path) {
  facts_.name = path;
  facts_.open = false;  // the open gives back any device held before
  int error = 0;
  if (!device_.open(path, &error)) return error;
  LineKind forced{};
  if (parse_line_kind(forced_kind_, &forced)) device_.force_kind(forced);
  facts_.open = true;
  facts_.pseudo_terminal = device_.is_pseudo_terminal();
  facts_.kind = line_kind_name(device_.kind());
  facts_.strategy = device_.strategy();
  return 0;
}

void SerialLine::release() {
  device_.release();
  facts_.open = false;
}

}  // namespace host
