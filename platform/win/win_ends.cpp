#include "platform/win/win_ends.h"

#include <cstdlib>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace win {

namespace {

using realtime::LineFault;
using realtime::LineIo;
using realtime::Nanoseconds;
using realtime::NEVER;

constexpr Nanoseconds NS_PER_FILETIME_UNIT = 100;  // waitable timers count in 100 ns

// Windows' own end of a process that Ctrl-C ended.
constexpr UINT STATUS_CONTROL_C_EXIT_CODE = 0xC000013A;

// A failure no cause names, in the system's words: its number.
std::string error_words(DWORD error) { return "Windows error " + std::to_string(error); }

}  // namespace

// A port whose device went away (an adapter unplugged, the far end of Wine's pty gone) fails with
// one of these (Wine answers a write after the hang-up with ERROR_NOT_READY); any other failure is
// told with its number.
LineIo line_fault(DWORD error) {
  switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_BROKEN_PIPE:
    case ERROR_HANDLE_EOF:
    case ERROR_NOT_READY: return LineIo{0, LineFault::hung_up, {}};
    default: return LineIo{0, LineFault::failed, error_words(error)};
  }
}

// A COM port opens once: denied access is another program holding it.
realtime::LineReason open_failure_reason(const std::string& name, bool named_by_user, DWORD error) {
  realtime::LineReason reason{realtime::LineCause::other, name, named_by_user, {}, {}};
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: reason.cause = realtime::LineCause::not_found; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      reason.cause = realtime::LineCause::in_use;
      reason.words = "another program holds it";
      break;
    default: reason.words = error_words(error);
  }
  return reason;
}

std::atomic<WinEnds*> WinEnds::target_{nullptr};

WinEnds::WinEnds(Options options) : options_(std::move(options)) {
  timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (timer_ == nullptr) timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  target_ = this;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

WinEnds::~WinEnds() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  target_ = nullptr;
  CloseHandle(timer_);
  CloseHandle(wake_);
}

// The console's events, on a thread Windows starts for each.
BOOL WINAPI WinEnds::on_console_event(DWORD event) {
  WinEnds* ends = target_.load();
  if (ends == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The break key: served as an interrupt at the next turn; nothing while keys are inert.
      if (!ends->console_.keys_inert()) {
        ++ends->breaks_pending_;
        SetEvent(ends->wake_);
      }
      return TRUE;
    default:
      // The window closes or the session ends: the console gets its modes back before the end.
      ends->console_.restore();
      return FALSE;
  }
}

// ---- The clock, the wait and the requests --------------------------------------------------------

Nanoseconds WinEnds::now() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  const auto count = static_cast<uint64_t>(c.QuadPart);
  const auto hz = static_cast<uint64_t>(frequency);
  return count / hz * platform::NS_PER_SECOND + count % hz * platform::NS_PER_SECOND / hz;
}

realtime::Ready WinEnds::wait(Nanoseconds deadline, const realtime::Want& want) {
  HANDLE handles[5];
  DWORD count = 0;
  const DWORD wake_slot = want.requests ? count : MAXIMUM_WAIT_OBJECTS;
  if (want.requests) handles[count++] = wake_;
  handles[count++] = timer_;
  if (want.line_read && port_.is_open()) handles[count++] = port_.read_event();
  if (want.line_write && port_.is_open()) handles[count++] = port_.write_event();
  const DWORD key_slot = want.keys ? count : MAXIMUM_WAIT_OBJECTS;
  if (want.keys) handles[count++] = console_.key_handle();

  DWORD timeout = INFINITE;
  const Nanoseconds at = now();
  if (deadline <= at) {
    timeout = 0;
  } else if (deadline != NEVER) {
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>((deadline - at + NS_PER_FILETIME_UNIT - 1) / NS_PER_FILETIME_UNIT);
    SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
  }
  const DWORD slot = WaitForMultipleObjects(count, handles, FALSE, timeout) - WAIT_OBJECT_0;
  realtime::Ready ready;
  ready.requests = slot == wake_slot || breaks_pending_.load() > 0;
  // Reading is cheap while the read has not ended: the port is read whenever it could be.
  ready.line = want.line_read;
  ready.keys = slot == key_slot;
  return ready;
}

realtime::Request WinEnds::take_request() {
  realtime::Request request;
  if (breaks_pending_.load() <= 0) return request;
  --breaks_pending_;
  request.kind = realtime::RequestKind::break_key;
  request.name = "Ctrl-C";
  return request;
}

// A break that nobody caught ends the process as Windows' own Ctrl-C handling would.
void WinEnds::die(const realtime::Request&) { ExitProcess(STATUS_CONTROL_C_EXIT_CODE); }

void WinEnds::exit_now(uint8_t code) { ExitProcess(code); }

// ---- The line ------------------------------------------------------------------------------------

// Windows cannot tell a simulator's port from a modem's: only the user can say where it leads.
realtime::LineLook WinEnds::look(uint16_t base_address) {
  realtime::LineLook look;
  look.reason.device = com_port_for(options_.device, base_address);
  look.reason.named_by_user = !options_.device.empty();
  if (look.reason.device.empty()) look.reason.cause = realtime::LineCause::no_port;
  return look;
}

// Windows does not tell what stands behind a COM port (under Wine, a pseudo-terminal), and wakes a
// waiting thread no more precisely than some hundred microseconds, later under load: the port is
// fed as a pseudo-terminal is, with the driver's own count of what it holds where it gives one.
realtime::LineReason WinEnds::open(uint16_t base_address) {
  const std::string name = com_port_for(options_.device, base_address);
  const bool named = !options_.device.empty();
  facts_.name = name;
  facts_.open = false;  // the open gives back any port held before
  if (name.empty()) return realtime::LineReason{realtime::LineCause::no_port, {}, named, {}, {}};
  DWORD error = 0;
  if (!port_.open(name, &error)) return open_failure_reason(name, named, error);
  facts_.open = true;
  facts_.kind = "COM port";
  facts_.strategy = schedule::line_strategy(schedule::LineKind::pseudo_terminal);
  return {};
}

void WinEnds::release() {
  port_.release();
  facts_.open = false;
}

LineIo WinEnds::read(uint8_t* bytes, size_t count) {
  const int n = port_.take_read(bytes, count);
  if (n >= 0) return LineIo{n, LineFault::none, {}};
  return line_fault(port_.error());
}

LineIo WinEnds::write(const uint8_t* bytes, size_t count) {
  const int taken = port_.write(bytes, count);
  if (taken > 0) return LineIo{static_cast<long>(count), LineFault::none, {}};
  if (taken == 0) return {};
  return line_fault(port_.error());
}

// ---- Files ---------------------------------------------------------------------------------------

intptr_t WinEnds::file_open(const char* name) {
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  return reinterpret_cast<intptr_t>(h);
}

long WinEnds::file_read(intptr_t file, uint8_t* bytes, size_t count) {
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file), bytes, static_cast<DWORD>(count), &got, nullptr)) return -1;
  return static_cast<long>(got);
}

void WinEnds::file_close(intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

}  // namespace win
