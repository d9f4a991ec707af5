// The real-time machine's ends on Windows: the performance counter, one WaitForMultipleObjects on a
// high-resolution waitable timer, the COM port's read and write events, the keyboard and a wake
// event; the COM port behind the UART (com_port.h), the console as screen and keyboard
// (console.h), and the console control handler's events as requests.
//
// Ctrl-C and Ctrl-Break are the break key (nothing while the keyboard lock has keys inert); closing
// the console window gives the console its modes back before Windows ends the process.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/realtime/ends.h"
#include "platform/win/com_port.h"
#include "platform/win/console.h"
#include "platform/win/run_priority.h"

namespace win {

// What a failed read or write of the COM port means: a hang-up, or a failure told with its number.
realtime::LineIo line_fault(DWORD error);
// Why the port `name` cannot be used, for GetLastError's `error` at its open. `named_by_user`: the
// name came from MFW_DEVICE rather than from the port's address.
realtime::LineReason open_failure_reason(const std::string& name, bool named_by_user, DWORD error);

class WinEnds final : public realtime::ClockEnd, public realtime::SerialEnd, public realtime::FileEnd {
 public:
  struct Options {
    std::string device;  // MFW_DEVICE; empty: COMn by the selected base address
    // Raise the process's priority class for the run (run_priority.h); MFW_REALTIME=0 says no.
    bool realtime = false;
  };

  explicit WinEnds(Options options);
  ~WinEnds() override;
  WinEnds(const WinEnds&) = delete;
  WinEnds& operator=(const WinEnds&) = delete;

  realtime::Nanoseconds now() override;
  realtime::Ready wait(realtime::Nanoseconds deadline, const realtime::Want& want) override;
  realtime::Request take_request() override;
  [[noreturn]] void die(const realtime::Request& request) override;
  [[noreturn]] void exit_now(uint8_t code) override;

  void take_priority() override { priority_.take(options_.realtime); }
  void give_back_priority() override { priority_.give_back(); }
  std::string scheduling() const override { return priority_.description(); }

  realtime::LineLook look(uint16_t base_address) override;
  realtime::LineReason open(uint16_t base_address) override;
  const realtime::LineFacts& facts() const override { return facts_; }
  realtime::LineIo read(uint8_t* bytes, size_t count) override;
  realtime::LineIo write(const uint8_t* bytes, size_t count) override;
  int held() override { return port_.output_queue(); }
  size_t unsent() override { return port_.write_pending() ? 1 : 0; }
  void set_rate(uint32_t bits_per_second) override { port_.set_bit_rate(bits_per_second); }
  void release() override;

  intptr_t file_open(const char* name) override;
  long file_read(intptr_t file, uint8_t* bytes, size_t count) override;
  void file_close(intptr_t file) override;

  // The four ends as the machine takes them.
  operator realtime::Ends() { return {*this, *this, console_, console_, *this}; }

 private:
  static BOOL WINAPI on_console_event(DWORD event);
  static std::atomic<WinEnds*> target_;

  Options options_;
  Console console_;
  ComPort port_;
  realtime::LineFacts facts_;
  RunPriority priority_;  // from the port's take-over to the way out
  HANDLE timer_ = nullptr;
  HANDLE wake_ = nullptr;
  std::atomic<int> breaks_pending_{0};  // from the console control handler's thread
};

}  // namespace win
