// Every line the program and its DOS build write on their own, held to the 80-column DOS screen:
// 79 characters at most, since a line that reaches the last column wraps there.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "control/status.h"
#include "platform/demo_image_text.h"
#include "platform/dos/dos_messages.h"
#include "platform/sim/sim_machine.h"
#include "protocol/config_script.h"

namespace {

constexpr size_t SCREEN_LINE = 79;

void expect_lines_fit(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), SCREEN_LINE) << line;
}

TEST(ScreenWidth, EveryErrorAndStandardErrorLineFitsTheDosScreen) {
  for (const char* text :
       {dos_messages::NO_INTERRUPT_ENTRY, demo_image_text::CARRIED, dos_messages::DEMO_IMAGE_REFUSAL,
        CONFIG_TOO_MANY_CHARACTERS_LINE, CONFIG_TOO_MANY_BYTES_LINE}) {
    SCOPED_TRACE(text);
    expect_lines_fit(text);
  }
  // Every outcome's message, the usage text after an abort among them.
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    sim::SimMachine machine;
    report_status(static_cast<StatusCode>(code));
    expect_lines_fit(machine.out());
  }
}

}  // namespace
