#include "platform/win/com_port.h"

#include "platform/pc_ports.h"
#include "platform/win/com_calls.h"

namespace win {

ComCalls& com_calls() {
  static ComCalls calls;
  return calls;
}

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
  const ComCalls& calls = com_calls();
  const std::string path = com_port_path(name);
  HANDLE h = calls.create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!calls.get_comm_state(h, &dcb)) {
    *error = GetLastError();
    calls.close_handle(h);
    return false;
  }
  make_raw_8n1(dcb);
  if (!calls.set_comm_state(h, &dcb)) {
    *error = GetLastError();
    calls.close_handle(h);
    return false;
  }
  // A read returns what has come. Windows ends it at once, with nothing if nothing has come (then
  // the port waits for EV_RXCHAR before it reads again); Wine's ports on a pty keep it pending until
  // a byte comes, and end a read with a total timeout as though the far end had hung up.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  calls.set_comm_timeouts(h, &timeouts);
  calls.set_comm_mask(h, EV_RXCHAR);
  // Where the driver can (not on a pty under Wine): the modem sees the PC ready.
  calls.escape_comm_function(h, SETDTR);
  calls.escape_comm_function(h, SETRTS);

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
  if (!com_calls().get_comm_state(handle_, &dcb)) return;
  dcb.BaudRate = bits_per_second;
  com_calls().set_comm_state(handle_, &dcb);
}

void ComPort::start_read() {
  if (failed_ || reading_) return;
  ResetEvent(read_.hEvent);
  DWORD got = 0;
  if (com_calls().read_file(handle_, read_buffer_, sizeof read_buffer_, &got, &read_) ||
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
  if (!com_calls().wait_comm_event(handle_, &events_, &received_) && GetLastError() == ERROR_IO_PENDING) {
    awaiting_ = true;
  }
}

int ComPort::take_read(uint8_t* bytes, size_t count) {
  if (!is_open() || failed_) return -1;
  if (awaiting_) {
    DWORD ignored = 0;
    if (!com_calls().get_overlapped_result(handle_, &received_, &ignored, FALSE) &&
        GetLastError() == ERROR_IO_INCOMPLETE) {
      return 0;
    }
    awaiting_ = false;
  }
  if (!reading_) {
    start_read();
    return failed_ ? -1 : 0;
  }
  DWORD got = 0;
  if (!com_calls().get_overlapped_result(handle_, &read_, &got, FALSE)) {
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

// One WriteFile of what is left of the write in progress.
void ComPort::send_rest() {
  ResetEvent(write_.hEvent);
  DWORD sent = 0;
  const auto left = static_cast<DWORD>(write_buffer_.size() - written_);
  if (com_calls().write_file(handle_, write_buffer_.data() + written_, left, &sent, &write_)) {
    written_ += sent;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    writing_ = true;
  } else {
    fail();
  }
}

bool ComPort::write_pending() {
  if (writing_) {
    DWORD sent = 0;
    if (!com_calls().get_overlapped_result(handle_, &write_, &sent, FALSE)) {
      if (GetLastError() == ERROR_IO_INCOMPLETE) return true;
      writing_ = false;
      fail();  // the write in progress failed: the port is gone
      return false;
    }
    writing_ = false;
    written_ += sent;
  }
  // A write that ended short (a driver's write timeout): the rest goes in one more.
  if (failed_ || written_ >= write_buffer_.size()) return false;
  send_rest();
  return !failed_ && (writing_ || written_ < write_buffer_.size());
}

int ComPort::write(const uint8_t* bytes, size_t count) {
  if (!is_open()) return 1;  // nothing on the line: the bytes are gone, as into an open line
  if (write_pending()) return 0;
  if (failed_) return -1;
  write_buffer_.assign(bytes, bytes + count);
  written_ = 0;
  send_rest();
  return failed_ ? -1 : 1;
}

int ComPort::output_queue() const {
  if (!is_open()) return -1;
  DWORD errors = 0;
  COMSTAT status{};
  if (!com_calls().clear_comm_error(handle_, &errors, &status)) return -1;
  return static_cast<int>(status.cbOutQue);
}

void ComPort::release() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    // No purge of what the driver holds: the UART still shifts out what it was given.
    const ComCalls& calls = com_calls();
    calls.cancel_io(handle_);
    DWORD ignored = 0;
    if (reading_) calls.get_overlapped_result(handle_, &read_, &ignored, TRUE);
    if (writing_) calls.get_overlapped_result(handle_, &write_, &ignored, TRUE);
    if (awaiting_) calls.get_overlapped_result(handle_, &received_, &ignored, TRUE);
    calls.close_handle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  reading_ = false;
  writing_ = false;
  awaiting_ = false;
  write_buffer_.clear();
  written_ = 0;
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

}  // namespace win
