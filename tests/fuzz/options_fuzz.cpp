// A whole command line (arguments split at blanks, as the shell does) through the option loop of the
// main sequence to the settings printout, on the simulated machine with no keys to come. Whatever the
// text, the settings stay ones the UART code can use and the result is one the loop can give.
#include <string>
#include <vector>

#include "control/confirm.h"
#include "control/main_sequence.h"
#include "control/options.h"
#include "platform/sim/sim_machine.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr uint16_t COM_BASES[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint8_t COM_IRQS[] = {4, 3, 4, 3};

bool irq_accepted(uint8_t irq) { return irq == 2 || irq == 3 || irq == 4 || irq == 5 || irq == 7; }

// Each divisor with the rate it stands for.
bool rate_consistent(const PortSettings& s) {
  switch (s.divisor) {
    case 1: return s.rate_hundreds == 1152;
    case 2: return s.rate_hundreds == 576;
    case 3: return s.rate_hundreds == 384;
    case 6: return s.rate_hundreds == 192;
    case 12: return s.rate_hundreds == 96;
    default: return false;
  }
}

std::vector<std::string> split(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i <= size; ++i) {
    const char c = i < size ? static_cast<char>(data[i]) : ' ';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> words = split(data, size);
  program_reset();
  // One machine for every input: the options touch none of its state but the console, and a fresh
  // one per input (its line log reserved for a whole download) would take most of the time.
  static sim::SimMachine machine;
  machine.close_input();
  machine.take_out();

  StatusCode status = ST_CONTINUE;
  machine.run([&] {
    for (const std::string& word : words) {
      status = parse_option(word.c_str());
      if (status != ST_CONTINUE) break;
    }
    if (status == ST_CONTINUE) status = confirm_settings();
    return 0;
  });

  const PortSettings& s = port_settings;
  fuzz::check(
      status == ST_USER_ABORT || status == ST_DONE || (status >= ST_BAD_OPTION && status <= ST_I_SYNTAX),
      "the option loop ends with the answer N, ST_DONE or a refusal");
  fuzz::check(s.com_port >= 1 && s.com_port <= COM_CUSTOM, "com_port is 1 to 4 or custom");
  fuzz::check(irq_accepted(s.irq), "irq is 2, 3, 4, 5 or 7");
  fuzz::check(rate_consistent(s), "divisor and rate_hundreds are one row of the bit rate table");
  if (s.com_port != COM_CUSTOM) {
    fuzz::check(s.base_address == COM_BASES[s.com_port - 1] && s.irq == COM_IRQS[s.com_port - 1],
                "a standard COM port has its own address and IRQ");
  }
  fuzz::check(verbose == 0 || verbose == 1, "verbose is a switch");
  fuzz::check(skip_confirmation == 0 || skip_confirmation == 1, "skip_confirmation is a switch");
  program_reset();
  return 0;
}
