#include "platform/win/com_port.h"

#include "platform/pc_ports.h"
#include "platform/shown_name.h"

namespace win {

// Every flow control of the driver stays off: on Wine fOutX/fInX become the kernel's IXON/IXOFF,
// which would eat the modem's XOFF before the program sees it.
void make_raw_8n1(DCB& dcb) {
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
}

bool ComPort::open(const std::string& name, DWORD* error) {
  release();
  const std::string path = com_port_path(name);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) {
    *error = GetLastError();
    CloseHandle(h);
    return false;
  }
  make_raw_8n1(dcb);
  if (!SetCommState(h, &dcb)) {
    *error = GetLastError();
    CloseHandle(h);
    return false;
  }
  // A read returns what has come. Windows ends it at once, with nothing if nothing has come (then
  // the port waits for EV_RXCHAR before it reads again); Wine's ports on a pty keep it pending until
  // a byte comes, and end a read with a total timeout as though the far end had hung up.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  SetCommTimeouts(h, &timeouts);
  SetCommMask(h, EV_RXCHAR);
  // Where the driver can (not on a pty under Wine): the modem sees the PC ready.
  EscapeCommFunction(h, SETDTR);
  EscapeCommFunction(h, SETRTS);

  handle_ = h;
  read_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  received_.hEvent = read_.hEvent;  // one of the two is in progress at a time
  write_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  failed_ = false;
  error_ = 0;
  start_read();
  return true;
}

void ComPort::set_bit_rate(uint32_t bits_per_second) {
  if (!is_open()) return;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle_, &dcb)) return;
  dcb.BaudRate = bits_per_second;
  SetCommState(handle_, &dcb);
}

void ComPort::start_read() {
  if (failed_ || reading_) return;
  ResetEvent(read_.hEvent);
  DWORD got = 0;
  if (ReadFile(handle_, read_buffer_, sizeof read_buffer_, &got, &read_) ||
      GetLastError() == ERROR_IO_PENDING) {
    reading_ = true;  // a read that ended at once has set its event too
  } else {
    fail();
  }
}

// Nothing had come: the next read waits for a byte to come. A driver without comm events is read
// again at the machine's next turn.
void ComPort::await_byte() {
  ResetEvent(received_.hEvent);
  if (!WaitCommEvent(handle_, &events_, &received_) && GetLastError() == ERROR_IO_PENDING) awaiting_ = true;
}

int ComPort::take_read(uint8_t* bytes, size_t count) {
  if (!is_open() || failed_) return -1;
  if (awaiting_) {
    DWORD ignored = 0;
    if (!GetOverlappedResult(handle_, &received_, &ignored, FALSE) && GetLastError() == ERROR_IO_INCOMPLETE) {
      return 0;
    }
    awaiting_ = false;
  }
  if (!reading_) {
    start_read();
    return failed_ ? -1 : 0;
  }
  DWORD got = 0;
  if (!GetOverlappedResult(handle_, &read_, &got, FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return 0;
    reading_ = false;
    fail();
    return -1;
  }
  reading_ = false;
  // The read buffer is no larger than what the machine takes at once.
  const DWORD n = got < count ? got : static_cast<DWORD>(count);
  for (DWORD i = 0; i < n; ++i) bytes[i] = read_buffer_[i];
  if (n == 0) {
    await_byte();
  } else {
    start_read();
  }
  return static_cast<int>(n);
}

void ComPort::fail() {
  if (!failed_) error_ = GetLastError();
  failed_ = true;
}

bool ComPort::write_pending() {
  if (!writing_) return false;
  DWORD sent = 0;
  if (!GetOverlappedResult(handle_, &write_, &sent, FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return true;
    fail();  // the write in progress failed: the port is gone
  }
  writing_ = false;
  return false;
}

int ComPort::write(const uint8_t* bytes, size_t count) {
  if (!is_open()) return 1;  // nothing on the line: the bytes are gone, as into an open line
  if (write_pending()) return 0;
  if (failed_) return -1;
  write_buffer_.assign(bytes, bytes + count);
  ResetEvent(write_.hEvent);
  DWORD sent = 0;
  if (WriteFile(handle_, write_buffer_.data(), static_cast<DWORD>(write_buffer_.size()), &sent, &write_)) {
    return 1;
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    fail();
    return -1;
  }
  writing_ = true;
  return 1;
}

int ComPort::output_queue() const {
  if (!is_open()) return -1;
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handle_, &errors, &status)) return -1;
  return static_cast<int>(status.cbOutQue);
}

void ComPort::release() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    // No purge of what the driver holds: the UART still shifts out what it was given.
    CancelIo(handle_);
    DWORD ignored = 0;
    if (reading_) GetOverlappedResult(handle_, &read_, &ignored, TRUE);
    if (writing_) GetOverlappedResult(handle_, &write_, &ignored, TRUE);
    if (awaiting_) GetOverlappedResult(handle_, &received_, &ignored, TRUE);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  reading_ = false;
  writing_ = false;
  awaiting_ = false;
  for (OVERLAPPED* o : {&read_, &write_}) {
    if (o->hEvent) CloseHandle(o->hEvent);
    *o = OVERLAPPED{};
  }
  received_ = OVERLAPPED{};
}

std::string com_port_for(const std::string& device, uint16_t base_address) {
  if (!device.empty()) return device;
  for (int i = 0; i < 4; ++i) {
    if (COM_PORTS[i].base_address == base_address) return "COM" + std::to_string(i + 1);
  }
  return {};
}

std::string com_port_path(const std::string& name) {
  if (name.rfind("\\\\", 0) == 0) return name;
  return "\\\\.\\" + name;
}

std::string open_failure_line(const std::string& name, DWORD error) {
  std::string reason;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      reason = "no such port (Device Manager lists the COM ports; MFW_DEVICE names another)";
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: reason = "the port is in use by another program"; break;
    default: reason = "Windows error " + std::to_string(error);
  }
  return "mfw: cannot open " + platform::shown_name(name) + ": " + reason + "\n";
}

}  // namespace win
