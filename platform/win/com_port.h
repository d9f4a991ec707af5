// The Windows COM port that stands behind the virtual PC's UART: \\.\COMn, a USB adapter's port,
// or under Wine a dosdevices link to a Linux pseudo-terminal.
//
// Opened for overlapped I/O; Windows itself gives exclusive access (a COM port opens once). Raw 8N1
// with no flow control in the driver at all (no fOutX/fInX, no CTS/DSR/RTS/DTR handshake), since the
// program does XON/XOFF itself; DTR and RTS are raised where the driver allows it (a pty under Wine
// does not: that is no error). The bit rate follows the UART's divisor. The port never paces
// anything: the machine writes each byte when the UART model starts to shift it out.
//
//   open          false with GetLastError's code when the port cannot be used; nothing stays open
//   set_bit_rate  the rate, or the port keeps its rate when the driver refuses it
//   read_event    signalled when the read in progress has ended, or a byte has come after a read
//                 that found none; take_read then gives the bytes
//   take_read     bytes of the ended read (0: none yet, or it timed out), and starts the next read;
//                 -1 once the port has failed (the far end is gone)
//   write         queues bytes: 1 when taken, 0 while an earlier write has not ended (write_event;
//                 one the driver ended short is not ended until the port has written the rest),
//                 -1 once the port has failed
//   error         why the port failed: the first failing call's GetLastError
//   output_queue  bytes the driver still holds for sending; -1 when it cannot tell
//   release       cancels what is in progress and closes the port; idempotent
//
// Every call on the port's handle goes through com_calls() (com_calls.h), where tests stand in.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace win {

class ComPort {
 public:
  ComPort() = default;
  ~ComPort() { release(); }
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  bool open(const std::string& name, DWORD* error);
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

  void set_bit_rate(uint32_t bits_per_second);
  HANDLE read_event() const { return read_.hEvent; }
  int take_read(uint8_t* bytes, size_t count);
  HANDLE write_event() const { return write_.hEvent; }
  bool write_pending();
  int write(const uint8_t* bytes, size_t count);
  DWORD error() const { return error_; }
  int output_queue() const;
  void release();

 private:
  void start_read();
  void send_rest();
  void fail();
  void await_byte();

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  OVERLAPPED read_{};
  OVERLAPPED write_{};
  uint8_t read_buffer_[512] = {};
  bool reading_ = false;
  OVERLAPPED received_{};  // the wait for EV_RXCHAR, after a read that found nothing
  DWORD events_ = 0;
  bool awaiting_ = false;
  bool failed_ = false;
  DWORD error_ = 0;
  bool writing_ = false;               // a WriteFile has not ended
  std::vector<uint8_t> write_buffer_;  // the bytes of the write in progress
  size_t written_ = 0;                 // of them, those the driver has taken
};

// The driver's settings for the program's line, on top of what the port had: raw 8N1, no flow
// control in the driver, DTR and RTS on.
void make_raw_8n1(DCB& dcb);
// The port that stands for a PC base address: MFW_DEVICE when set, else COM1 to COM4 by their
// standard addresses (COM_PORTS); empty for any other address.
std::string com_port_for(const std::string& device, uint16_t base_address);
// The Win32 path of a port name: COM10 and up open only as \\.\COM10.
std::string com_port_path(const std::string& name);

}  // namespace win
