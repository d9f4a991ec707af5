// Texts the program prints, written out here once for the tests that compare whole outputs.
#pragma once

#include <string>

namespace control_texts {

// Compared byte for byte, so every space and the two newlines that end it must match the program's
// output exactly.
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

// Also compared byte for byte, including the indent of two spaces and the blank line that follows
// the message.
inline const std::string UNKNOWN = "  ERROR(31) Unknown message encountered\n\n";

}  // namespace control_texts
