/*
 * Answers --help and --version from a fixed text and the build facts, and turns a few refused
 * arguments, an unknown MFW_LINE_KIND value and a sudo run without MFW_DEVICE into RunReasons for
 * the caller to tell. Each reason builder returns nothing when there is nothing to say, so every
 * refused argument may be passed through it. open_missing_standard_descriptors relies on open
 * taking the lowest free number, so it has to run before any other descriptor is opened.
 */
#include "platform/linux/linux_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/console.h"
#include "platform/posix/serial_device.h"

namespace host {

using realtime::escaped;
using realtime::shell_word;

namespace {

// Written out without its terminating NUL: linux_option passes sizeof HELP - 1 as the count.
constexpr char HELP[] =
    "Usage: mfw [/c=n] [/i=n] [/a=hex] [/b=rate] [/q] [/p] [/?]\n"
    "       mfw --help | --version\n"
    "\n"
    "Downloads the firmware it carries into a modem's flash over a serial line.\n"
    "\n"
    "Options (letters in either case; later ones override earlier ones):\n"
    "  /c=n     COM port 1 to 4 with its standard IRQ and address\n"
    "           (default 2: IRQ 3, 0x2F8)\n"
    "  /i=n     IRQ line 2, 3, 4, 5 or 7\n"
    "  /a=hex   UART base address in hexadecimal\n"
    "  /b=rate  bit rate 9600, 19200, 38400, 57600 or 115200 (default 57600)\n"
    "  /q       quiet: no banner, no confirmation, no progress\n"
    "  /p       proceed without asking for confirmation\n"
    "  /?       the program's own usage text (quote it in a shell: '/?')\n"
    "\n"
    "Environment:\n"
    "  MFW_DEVICE=path    the serial device for the selected port: a tty, a\n"
    "                     /dev/serial/by-id link, or the pseudo-terminal modemsim\n"
    "                     prints; unset, the ttyS port at the selected I/O address\n"
    "                     (COM 2 = 0x2F8 is normally /dev/ttyS1)\n"
    "  MFW_TRACE=file     a log of the run for support: a heading (version, commit,\n"
    "                     firmware, command line), every byte on the line each way\n"
    "                     with its time, the rate changes, the phases, the outcome\n"
    "  MFW_REPORT=file    append the run's record to the file: one JSON line a run\n"
    "                     (times, device, modem identity, phases, outcome)\n"
    "  MFW_PROGRESS_FD=n  one short line a change on descriptor n for a program:\n"
    "                     \"phase NAME\", \"percent P\" of the code, \"end CODE\"\n"
    "  MFW_DEMO_IMAGE=1   let a build that carries the generated image download\n"
    "                     into a device that is not a pseudo-terminal (it must\n"
    "                     lead to the simulator)\n"
    "  MFW_REALTIME=0     stay in the normal scheduling class where a real-time\n"
    "                     one is allowed\n"
    "\n"
    "Exit codes:\n"
    "  0      download complete\n"
    "  1      the user answered N\n"
    "  3      /? or the credits page: nothing downloaded\n"
    "  4-12   a refused option\n"
    "  13     modem not responding\n"
    "  15     handshake failed (no modem, or a device the run may not use)\n"
    "  16     modem platform not compatible\n"
    "  18     modem target country not compatible\n"
    "  24-29  the modem's own error report\n"
    "  30     the carried firmware is corrupted\n"
    "  31     an unknown message\n"
    "  32     an unknown reply during a transfer\n"
    "  71     the process could not be set up (the failed call is named on stderr)\n"
    "  128+n  ended by signal n (the terminal and the device given back first)\n"
    "\n"
    "To stop a run, answer N at the question, or kill it (SIGTERM); Ctrl-C never\n"
    "ends it. See mfw(1).\n";

bool looks_like_device(const std::string& argument) {
  // The size check keeps argument[3] in range; mixed case such as "Com2" is not matched.
  const bool com = argument.size() >= 4 && (argument.rfind("COM", 0) == 0 || argument.rfind("com", 0) == 0) &&
                   std::isdigit(static_cast<unsigned char>(argument[3]));
  // Searching from index 1 lets a DOS option such as "/c=2" through, while "/dev/ttyS1" has a
  // second slash at index 4 and counts.
  return argument.find('/', 1) != std::string::npos || argument.rfind("tty", 0) == 0 || com;
}

}  // namespace

std::optional<realtime::RunReason> refused_option_reason(const char* argument) {
  const std::string text = argument;
  // Any argument of two or more characters that starts with '-' ("-c", "--baud") is a dash option;
  // a lone "-" goes on to the device test.
  if (text.size() >= 2 && text[0] == '-') {
    return realtime::RunReason{realtime::RunCause::dash_option, escaped(text), ""};
  }
  if (!looks_like_device(text)) return std::nullopt;
  // Shown in a command to copy: one that a shell would take apart gives way to an example.
  const bool plain = text == escaped(text) && text.find_first_of(" '\"$`;&|<>") == std::string::npos;
  // "/dev/ttyS1" is shown as typed; "/dev/my port" holds a space and becomes the example
  // /dev/ttyUSB0.
  return realtime::RunReason{realtime::RunCause::device_argument, plain ? text : "/dev/ttyUSB0", ""};
}

std::optional<realtime::RunReason> line_kind_reason(const std::string& value) {
  LineKind kind{};
  // Only the parse's verdict matters here; the parsed kind is dropped.
  if (parse_line_kind(value, &kind)) return std::nullopt;
  return realtime::RunReason{realtime::RunCause::unknown_line_kind, escaped(value), ""};
}

std::optional<realtime::RunReason> sudo_reason(const char* sudo_user, const char* device, int argc,
                                               const char* const* argv) {
  // Only a run under sudo (sudo_user set) that also lacks MFW_DEVICE gets a reason.
  if (sudo_user == nullptr || device != nullptr) return std::nullopt;
  // An empty argv falls back to the name mfw.
  const std::string path = argc > 0 ? argv[0] : "mfw";
  // Only the base name is shown: for "/usr/local/bin/mfw" rfind gives 14 and the substring is
  // "mfw"; with no slash rfind gives npos, npos + 1 wraps to 0 and the whole name stays.
  std::string command = "sudo MFW_DEVICE=/dev/ttyUSB0 " + shell_word(path.substr(path.rfind('/') + 1));
  for (int i = 1; i < argc; ++i) {
    command += ' ';
    // Each later argument goes through shell_word, so the shown command keeps its words when typed
    // again.
    command += shell_word(argv[i]);
  }
  return realtime::RunReason{realtime::RunCause::sudo_without_device, command, ""};
}

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor counts as missing only when fcntl fails with EBADF; an open one, or a failure
    // for another reason, is left alone.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since the ones below it are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // If open handed back another number, that descriptor is closed so no stray one stays; a
    // failed open (-1) needs nothing.
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

bool linux_option(int argc, const char* const* argv, const BuildFacts& facts, int out_fd) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    write_all(out_fd, HELP, sizeof HELP - 1);
    return true;
  }
  // Any other single argument returns false with nothing written, leaving it to the DOS parsing.
  if (std::strcmp(argv[1], "--version") != 0) return false;
  // Three lines: the name and version, the commit text, and the firmware image text.
  const std::string text = std::string("mfw ") + facts.version + "\n" + realtime::commit_text(facts) +
                           "\nfirmware image: " + realtime::firmware_text(facts) + "\n";
  write_all(out_fd, text.data(), text.size());
  return true;
}

}  // namespace host
