// Linked into a copy of mfw.exe: its COM port is the fake one of fake_com.h with the simulated
// modem behind it, in real time, until 500 bytes into the loader's transfer; from then on the port
// fails as MFW_TEST_COM_FAULT says:
//
//   write_refused  every WriteFile fails with ERROR_ACCESS_DENIED
//   write_gone     the next write pends and ends with ERROR_NOT_READY (Wine's word for a far end gone)
//   both_fail      the read in progress ends with ERROR_GEN_FAILURE, and every WriteFile fails with
//                  ERROR_ACCESS_DENIED
//
// A WriteFile after a failed one is told on standard error: the line should be held by then. The
// process's priority class when the port starts failing is told there too, as the run has it.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "modem/download_modem.h"
#include "platform/time.h"
#include "platform/uart_regs.h"
#include "tests/windows/fake_com.h"

namespace {

constexpr uint32_t FAIL_AFTER = 500;  // bytes of the loader's transfer

modem::Nanoseconds now() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  const auto c = static_cast<modem::Nanoseconds>(count.QuadPart);
  const auto hz = static_cast<modem::Nanoseconds>(frequency);
  return c / hz * platform::NS_PER_SECOND + c % hz * platform::NS_PER_SECOND / hz;
}

// The modem behind the port; its erase and restarts short, so a run reaches the loader's transfer soon.
struct Behind {
  modem::DownloadModem modem{modem::Timings{100 * modem::MILLISECOND, 100 * modem::MILLISECOND,
                                            100 * modem::MILLISECOND, 100 * modem::MILLISECOND}};
  uint16_t divisor = 1;
  uint32_t transferred = 0;  // bytes written during the loader's transfer
  bool failing = false;
  fake_com::Call write_from_then;
  DWORD read_ends_with = 0;  // the read in progress fails with this once failing; 0: it does not
};

Behind& behind() {
  static Behind b;
  return b;
}

void say(const char* line) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
}

void start_failing() {
  Behind& f = behind();
  f.failing = true;
  say(GetPriorityClass(GetCurrentProcess()) == HIGH_PRIORITY_CLASS
          ? "priority class at the fault: high\n"
          : "priority class at the fault: not high\n");
  fake_com::port().write = f.write_from_then;
  if (f.read_ends_with != 0 && fake_com::port().read_pends) fake_com::end_read(f.read_ends_with);
  if (f.read_ends_with != 0) fake_com::port().read.error = f.read_ends_with;
}

BOOL WINAPI set_comm_state(HANDLE, LPDCB dcb) {
  if (dcb->BaudRate == 0) return TRUE;
  behind().divisor = static_cast<uint16_t>(UART_CLOCK_RATE / dcb->BaudRate);
  behind().modem.pc_divisor_changed(behind().divisor, now());
  return TRUE;
}

BOOL WINAPI get_comm_state(HANDLE, LPDCB dcb) {
  dcb->BaudRate = UART_CLOCK_RATE / behind().divisor;
  return TRUE;
}

BOOL WINAPI write_file(HANDLE handle, LPCVOID from, DWORD asked, LPDWORD sent, LPOVERLAPPED overlapped) {
  Behind& f = behind();
  if (fake_com::port().write_failed) say("fake COM port: written to after a failed write\n");
  if (!f.failing && f.transferred >= FAIL_AFTER) start_failing();
  const auto* bytes = static_cast<const uint8_t*>(from);
  for (DWORD i = 0; i < asked && !f.failing; ++i) {
    if (f.modem.mode() == modem::Mode::download && f.modem.state() == modem::State::receiving)
      ++f.transferred;
    f.modem.byte_from_pc(bytes[i], f.divisor, now());
  }
  return fake_com::detail::write_file(handle, from, asked, sent, overlapped);
}

// The machine looks at its read at every turn: the modem's answers so far end the read.
BOOL WINAPI overlapped_result(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD moved, BOOL wait) {
  Behind& f = behind();
  f.modem.advance(now());
  while (f.modem.has_output()) {
    const modem::Sent sent = f.modem.take_output();
    if (sent.divisor == f.divisor && !f.failing) fake_com::port().incoming.push_back(sent.byte);
  }
  fake_com::Port& port = fake_com::port();
  if (port.read_pends && overlapped == port.reading.overlapped && !port.incoming.empty())
    fake_com::end_read();
  return fake_com::detail::overlapped_result(handle, overlapped, moved, wait);
}

bool install() {
  const char* fault = std::getenv("MFW_TEST_COM_FAULT");
  if (fault == nullptr) return false;
  Behind& f = behind();
  f.write_from_then = fake_com::Call{ERROR_ACCESS_DENIED};
  if (std::strcmp(fault, "write_gone") == 0) {
    f.write_from_then = fake_com::Call{ERROR_IO_PENDING, MAXDWORD, 1, ERROR_NOT_READY};
  } else if (std::strcmp(fault, "both_fail") == 0) {
    f.read_ends_with = ERROR_GEN_FAILURE;
  } else if (std::strcmp(fault, "write_refused") != 0) {
    say("fake COM port: no such fault\n");
    ExitProcess(2);
  }
  fake_com::port().read.error = ERROR_IO_PENDING;
  fake_com::install();
  win::ComCalls& calls = win::com_calls();
  calls.set_comm_state = set_comm_state;
  calls.get_comm_state = get_comm_state;
  calls.write_file = write_file;
  calls.get_overlapped_result = overlapped_result;
  return true;
}

// Before main, which opens the port.
const bool installed = install();

}  // namespace
