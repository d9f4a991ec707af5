// The Win32 calls the COM port makes on its handle, as one table (as SQLite reaches the system
// through its table of calls). The entries are the real calls; a test puts its own in to make a
// call fail with the system's codes, and puts the real ones back by assigning ComCalls{}.
//
// Events (CreateEvent, ResetEvent and their CloseHandle) are no part of it: they are the wait's own
// objects, real in every test, which a stand-in call sets as the system would.
#pragma once

#include <windows.h>

namespace win {

struct ComCalls {
  decltype(&CreateFileA) create_file = &CreateFileA;
  decltype(&GetCommState) get_comm_state = &GetCommState;
  decltype(&SetCommState) set_comm_state = &SetCommState;
  decltype(&SetCommTimeouts) set_comm_timeouts = &SetCommTimeouts;
  decltype(&SetCommMask) set_comm_mask = &SetCommMask;
  decltype(&EscapeCommFunction) escape_comm_function = &EscapeCommFunction;
  decltype(&ReadFile) read_file = &ReadFile;
  decltype(&WriteFile) write_file = &WriteFile;
  decltype(&GetOverlappedResult) get_overlapped_result = &GetOverlappedResult;
  decltype(&WaitCommEvent) wait_comm_event = &WaitCommEvent;
  decltype(&ClearCommError) clear_comm_error = &ClearCommError;
  decltype(&CancelIo) cancel_io = &CancelIo;
  decltype(&CloseHandle) close_handle = &CloseHandle;
};

// The table every COM port calls through, made on first use (so a test's program may fill it in
// before main).
ComCalls& com_calls();

}  // namespace win
