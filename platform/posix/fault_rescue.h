// What a fault signal gives back before the process dies by it: the terminal's modes, the device's
// exclusive mode and its own modes, and our UUCP lock file. A fault may strike in the middle of
// anything, so its handler makes only async-signal-safe calls, on what is registered here; each
// entry is complete before it is published and withdrawn before it is given back the ordinary way.
//
//   install_fault_handlers  a one-shot handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP
//                           and SIGSYS, each where it is still at its default (a sanitizer's runtime
//                           keeps its own): it gives back what is registered, then the signal takes
//                           its default course, so the exit status and any core dump stay the same
//   rescue_terminal         the terminal `fd` has our modes `applied` and is to get `saved` back (but
//                           only while it still has ours); forget_terminal when that has been done
//   rescue_device           the device `fd` is held exclusively, with its own modes `saved` (a
//                           pointer: nothing when unknown); forget_device before it is released
//   modes_to_give_back      a device's own modes `own` as they are given back: the line as the run
//                           left it (`now`'s rate and frame, as a UART keeps its programming), HUPCL
//                           off (DTR and RTS stay up after the run); async-signal-safe
//   rescue_lock_file        the lock file at `path` is ours; forget_lock_file before it is removed
//   rescue_cursor           the screen `fd` has its cursor hidden; -1 when it is shown again
#pragma once

#include <termios.h>

namespace host {

void install_fault_handlers();

void rescue_terminal(int fd, const termios& saved, const termios& applied);
void forget_terminal(int fd);
void rescue_device(int fd, const termios* saved);
termios modes_to_give_back(const termios& own, const termios& now);
void forget_device(int fd);
void rescue_lock_file(const char* path);
void forget_lock_file();
void rescue_cursor(int fd);

}  // namespace host
