/*
 * Answers the two Linux-style command lines, --help and --version, by writing their text to a
 * given descriptor, and makes sure descriptors 0 to 2 exist before the program opens any of its
 * own. The help text is a fixed constant, and the version text is built from the build facts.
 * open_missing_standard_descriptors must run before anything else opens a descriptor, since it
 * relies on open returning the lowest free number.
 */
#include "platform/host/linux_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host/console.h"

namespace host {

namespace {

// sizeof HELP counts the terminating null, which linux_option leaves out when it writes the text.
constexpr char HELP[] =
    "Usage: mfw [/c=n] [/i=n] [/a=hex] [/b=rate] [/q] [/p] [/?]\n"
    "       mfw --help | --version\n"
    "\n"
    "Downloads the firmware it carries into a modem's flash memory over a serial line.\n"
    "\n"
    "Options (letters in either case; later ones override earlier ones):\n"
    "  /c=n     COM port 1 to 4 with its standard IRQ and address (default 2: IRQ 3, 0x2F8)\n"
    "  /i=n     IRQ line 2, 3, 4, 5 or 7\n"
    "  /a=hex   UART base address in hexadecimal\n"
    "  /b=rate  bit rate 9600, 19200, 38400, 57600 or 115200 (default 57600)\n"
    "  /q       quiet: no banner, no confirmation, no progress\n"
    "  /p       proceed without asking for confirmation\n"
    "  /?       the program's own usage text (quote it in a shell: '/?')\n"
    "\n"
    "Environment:\n"
    "  MFW_DEVICE=path    the serial device for the selected port: a tty, a /dev/serial/by-id\n"
    "                     link, or the pseudo-terminal modemsim prints; unset, the ttyS port at\n"
    "                     the selected I/O address (COM 2 = 0x2F8 is normally /dev/ttyS1)\n"
    "  MFW_TRACE=file     write a timestamped log of every byte on the line each way, with bit\n"
    "                     rate and modem-line changes\n"
    "  MFW_DEMO_IMAGE=1   let a build that carries the generated image download into a device\n"
    "                     that is not a pseudo-terminal (it must lead to the simulator)\n"
    "  MFW_REALTIME=0     stay in the normal scheduling class where a real-time one is allowed\n"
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
    "  21-29  the modem's own error report\n"
    "  30     the carried firmware is corrupted\n"
    "  31     an unknown message\n"
    "  32     an unknown reply during a transfer\n"
    "  71     the process could not be set up (the failed call is named on standard error)\n"
    "\n"
    "To stop a run, answer N at the question, or kill it (SIGTERM); Ctrl-C never ends it.\n"
    "See mfw(1).\n";

}  // namespace

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor is skipped when fcntl succeeds, or when it fails for a reason other than EBADF:
    // only one that is surely closed is reopened.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since the ones below it are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // If the open lands on another number, that descriptor is closed again so no stray one stays
    // open; a failed open leaves the slot closed.
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

bool linux_option(int argc, const char* const* argv, const BuildFacts& facts, int out_fd) {
  // Any other count of arguments, such as --help followed by a second word, goes on to the
  // DOS-style parsing.
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    write_all(out_fd, HELP, sizeof HELP - 1);
    return true;
  }
  if (std::strcmp(argv[1], "--version") != 0) return false;
  char crc[8];
  // A 16-bit value such as 0x1A2B prints as "0x1A2B", seven bytes with the null, within the eight;
  // snprintf cuts anything longer.
  std::snprintf(crc, sizeof crc, "0x%04X", static_cast<unsigned>(facts.image_crc));
  // The second line names the kind of carried image from generated_image, so a build with the
  // demonstration image says so.
  const std::string text =
      std::string("mfw ") + facts.version + "\nfirmware image: " +
      (facts.generated_image ? "generated demonstration image (filler data, not a maker's firmware)"
                             : "the maker's firmware") +
      ", code CRC-16 " + crc + "\n";
  write_all(out_fd, text.data(), text.size());
  return true;
}

}  // namespace host
