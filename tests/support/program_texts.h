// The program's console texts, typed out here once for every test that compares its output (the
// simulated machine's, the scenarios', build/mfw's own), and composers for the output of whole runs.
#pragma once

#include <string>

#include "control/credits.h"

namespace texts {

inline const std::string BANNER = "\nOrvandel Modem Software Downloader     Version 1.7\n" +
                                  std::string(MAKER_COPYRIGHT) + "\n" + "\nValidation sequence started...\n";
inline const std::string PASSED = "Validation sequence passed!\n";
// The default settings.
inline const std::string SETTINGS =
    "\n\nCurrent Settings :\n\n"
    "  COM Port   : 2\n"
    "  IRQ Number : 3\n"
    "  Base Addr  : 0x2F8\n"
    "  Bit Rate   : 57600 bps\n\n";
inline const std::string PROMPT = "DOWNLOAD USING THESE SETTINGS? (Y/N) : ";
// The echoed answer goes to the screen, the line feed to standard output.
inline const std::string SETTINGS_AND_PROMPT = SETTINGS + PROMPT + "\n";
inline const std::string ABORTED = "Download Aborted by User\n";

inline const std::string USAGE =
    "Usage :\n\n"
    " mfw [/c=n] [/i=n] [/a=n] [/b=n] [/?]\n"
    "      /c=n : Com Port where n = 1,2,3,4\n"
    "      /i=n : IRQ Number where n = 2,3,4,5,7\n"
    "      /a=n : Port Base Addr where n = Hex Address of Port\n"
    "      /b=n : Bit Rate Where n = 9600,19200,38400,57600,115200\n"
    "      /q   : Quiet switch for use with batch files\n"
    "      /?   : This message\n\n"
    "EXAMPLES   : The command to set MFW to com port 1 with a bit rate of 19200 :\n"
    "                  mfw /c=1 /b=19200 <cr>\n\n"
    "             The command to set a custom port at com port 3 address but an\n"
    "             IRQ at 2 :\n"
    "                  mfw /c=3 /i=2 <cr>\n\n";
inline const std::string BAD_OPTION = "  ERROR(04) Unknown parameter in command line\n";

inline const std::string LOOKING = "  Looking for modem...\n";
inline const std::string ERASING = "  Erasing *FLASH* memory";
inline const std::string TRANSMITTING_LOADER = "  Transmitting Loader...\n";
inline const std::string CALCULATING = "  Modem Calculating CRC...\n";
inline const std::string WAITING_FOR_RESET = "  Waiting for modem to reset...\n";
inline const std::string TRANSMITTING_CODE = "  Transmitting Modem Code...\n";
inline const std::string CONFIG_WAIT = "\nWAITING FOR MODEM TO RESET...\n";
inline const std::string CONFIG_RUN = "Now running configuration file...\n\n";
inline const std::string DOWNLOAD_OK = "  Modem reports successful download!\n";

constexpr char LIGHT_SHADE = '\xB0';
constexpr char FULL_BLOCK = '\xDB';
constexpr int BAR_CELLS = 50;

// "  Looking for modem...", then in verbose mode the first report's text, its dots and the line end.
inline std::string look_for_modem(bool verbose, int dots, const std::string& first_report = ERASING) {
  return LOOKING + (verbose ? first_report + std::string(dots, '.') + "\n" : "");
}

// The empty bar with the cursor on its first cell, then `blocks` cells filled.
inline std::string progress_bar(int blocks) {
  return "  " + std::string(BAR_CELLS, LIGHT_SHADE) + std::string(BAR_CELLS, '\b') +
         std::string(blocks, FULL_BLOCK);
}

// Everything a run prints from the first phase to the end of the phase chain.
inline std::string phases(bool verbose, int dots) {
  if (!verbose) return LOOKING + WAITING_FOR_RESET + LOOKING;
  return look_for_modem(true, dots) + TRANSMITTING_LOADER + CALCULATING + WAITING_FOR_RESET +
         look_for_modem(true, dots) + TRANSMITTING_CODE + progress_bar(BAR_CELLS) + "\n" + CALCULATING + "\n";
}

inline std::string numbered(int code, const std::string& text) {
  const char digits[] = {static_cast<char>('0' + code / 10), static_cast<char>('0' + code % 10), 0};
  return "  ERROR(" + std::string(digits) + ") " + text + "\n";
}

inline const std::string UNKNOWN_MESSAGE = "  ERROR(31) Unknown message encountered\n\n";

}  // namespace texts
