// A COM port that is not there: the COM port's calls (platform/win/com_calls.h) answered the way
// Windows answers them on an overlapped handle, from a script of what each ReadFile and WriteFile
// does: end at once, fail with a system code, or pend until the test (or a count of polls) ends it.
// One port at a time; install() puts these calls in the table, remove() the real ones back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/win/com_calls.h"

namespace fake_com {

// The port's handle: no real handle is odd.
inline const HANDLE PORT = reinterpret_cast<HANDLE>(uintptr_t{0x4D47});

// What each ReadFile or WriteFile does.
struct Call {
  DWORD error = 0;        // 0: ends at once; ERROR_IO_PENDING: pends; anything else: fails with it
  DWORD most = MAXDWORD;  // the most bytes a write takes when it ends (a short write below)
  // A pended call is in progress for `polls` looks at its result, then ends by itself with
  // `ends_with` (0: well); with polls -1 it ends only when the test ends it.
  int polls = -1;
  DWORD ends_with = 0;
};

// One pended ReadFile or WriteFile.
struct Pended {
  OVERLAPPED* overlapped = nullptr;
  uint8_t* into = nullptr;        // a read's buffer
  const uint8_t* from = nullptr;  // a write's bytes
  DWORD asked = 0;
  int polls = 0;
};

struct Port {
  Call read, write;
  std::deque<uint8_t> incoming;  // what the modem has sent: a read that ends takes what is there
  std::vector<uint8_t> sent;     // what writes that ended have put on the line
  Pended reading, writing;
  bool read_pends = false, write_pends = false;
  int write_calls = 0;
  bool write_failed = false;  // a WriteFile failed: the line is to be held from then on
  int closed = 0;             // CloseHandle of the port
  DWORD queued = 0;           // what ClearCommError says the driver holds
  bool clear_comm_error_fails = false;
};

inline Port& port() {
  static Port p;
  return p;
}

// The pended read or write ends: well (a read takes what has come), or with `error`.
inline void end_read(DWORD error = 0);
inline void end_write(DWORD error = 0);

namespace detail {

inline DWORD take_incoming(uint8_t* into, DWORD asked) {
  Port& p = port();
  DWORD n = 0;
  for (; n < asked && !p.incoming.empty(); ++n) {
    into[n] = p.incoming.front();
    p.incoming.pop_front();
  }
  return n;
}

inline DWORD put_sent(const uint8_t* from, DWORD asked, DWORD most) {
  const DWORD n = asked < most ? asked : most;
  port().sent.insert(port().sent.end(), from, from + n);
  return n;
}

// A call ended at once sets its event, as Windows does on an overlapped handle.
inline BOOL ended(OVERLAPPED* overlapped, DWORD bytes, DWORD* moved) {
  overlapped->Internal = 0;
  overlapped->InternalHigh = bytes;
  if (moved != nullptr) *moved = bytes;
  SetEvent(overlapped->hEvent);
  return TRUE;
}

inline BOOL failed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

inline HANDLE WINAPI create_file(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  return PORT;
}
inline BOOL WINAPI comm_state(HANDLE, LPDCB) { return TRUE; }
inline BOOL WINAPI comm_timeouts(HANDLE, LPCOMMTIMEOUTS) { return TRUE; }
inline BOOL WINAPI comm_mask(HANDLE, DWORD) { return TRUE; }
// As on a pseudo-terminal under Wine: no modem lines, and no comm events.
inline BOOL WINAPI escape(HANDLE, DWORD) { return failed(ERROR_INVALID_PARAMETER); }
inline BOOL WINAPI wait_comm_event(HANDLE, LPDWORD, LPOVERLAPPED) { return failed(ERROR_INVALID_PARAMETER); }

inline BOOL WINAPI read_file(HANDLE, LPVOID into, DWORD asked, LPDWORD got, LPOVERLAPPED overlapped) {
  Port& p = port();
  if (p.read.error == 0) return ended(overlapped, take_incoming(static_cast<uint8_t*>(into), asked), got);
  if (p.read.error != ERROR_IO_PENDING) return failed(p.read.error);
  p.read_pends = true;
  p.reading = Pended{overlapped, static_cast<uint8_t*>(into), nullptr, asked, 0};
  return failed(ERROR_IO_PENDING);
}

inline BOOL WINAPI write_file(HANDLE, LPCVOID from, DWORD asked, LPDWORD sent, LPOVERLAPPED overlapped) {
  Port& p = port();
  ++p.write_calls;
  const auto* bytes = static_cast<const uint8_t*>(from);
  if (p.write.error == 0) return ended(overlapped, put_sent(bytes, asked, p.write.most), sent);
  if (p.write.error != ERROR_IO_PENDING) {
    p.write_failed = true;
    return failed(p.write.error);
  }
  p.write_pends = true;
  p.writing = Pended{overlapped, nullptr, bytes, asked, 0};
  return failed(ERROR_IO_PENDING);
}

inline BOOL WINAPI overlapped_result(HANDLE, LPOVERLAPPED overlapped, LPDWORD moved, BOOL wait) {
  Port& p = port();
  const bool read = overlapped == p.reading.overlapped;
  const bool pends = read ? p.read_pends : p.write_pends;
  Pended& pended = read ? p.reading : p.writing;
  const Call& call = read ? p.read : p.write;
  if (pends && call.polls >= 0 && ++pended.polls > call.polls) {
    if (read) {
      end_read(call.ends_with);
    } else {
      end_write(call.ends_with);
    }
  } else if (pends && wait) {
    // Only a release waits, after CancelIo.
    (read ? p.read_pends : p.write_pends) = false;
    overlapped->Internal = ERROR_OPERATION_ABORTED;
  } else if (pends) {
    return failed(ERROR_IO_INCOMPLETE);
  }
  *moved = static_cast<DWORD>(overlapped->InternalHigh);
  return overlapped->Internal == 0 ? TRUE : failed(static_cast<DWORD>(overlapped->Internal));
}

inline BOOL WINAPI clear_comm_error(HANDLE, LPDWORD errors, LPCOMSTAT status) {
  if (port().clear_comm_error_fails) return failed(ERROR_INVALID_HANDLE);
  *errors = 0;
  *status = COMSTAT{};
  status->cbOutQue = port().queued;
  return TRUE;
}

inline BOOL WINAPI cancel_io(HANDLE) { return TRUE; }
inline BOOL WINAPI close_handle(HANDLE handle) {
  if (handle == PORT) ++port().closed;
  return TRUE;
}

}  // namespace detail

inline void end_read(DWORD error) {
  Port& p = port();
  Pended& r = p.reading;
  p.read_pends = false;
  r.overlapped->Internal = error;
  r.overlapped->InternalHigh = error == 0 ? detail::take_incoming(r.into, r.asked) : 0;
  SetEvent(r.overlapped->hEvent);
}

inline void end_write(DWORD error) {
  Port& p = port();
  Pended& w = p.writing;
  p.write_pends = false;
  if (error != 0) p.write_failed = true;
  w.overlapped->Internal = error;
  w.overlapped->InternalHigh = error == 0 ? detail::put_sent(w.from, w.asked, p.write.most) : 0;
  SetEvent(w.overlapped->hEvent);
}

inline void install() {
  win::ComCalls& calls = win::com_calls();
  calls.create_file = detail::create_file;
  calls.get_comm_state = detail::comm_state;
  calls.set_comm_state = detail::comm_state;
  calls.set_comm_timeouts = detail::comm_timeouts;
  calls.set_comm_mask = detail::comm_mask;
  calls.escape_comm_function = detail::escape;
  calls.read_file = detail::read_file;
  calls.write_file = detail::write_file;
  calls.get_overlapped_result = detail::overlapped_result;
  calls.wait_comm_event = detail::wait_comm_event;
  calls.clear_comm_error = detail::clear_comm_error;
  calls.cancel_io = detail::cancel_io;
  calls.close_handle = detail::close_handle;
}

inline void remove() {
  win::com_calls() = win::ComCalls{};
  port() = Port{};
}

}  // namespace fake_com
