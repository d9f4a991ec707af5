#include "control/main_sequence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control/credits.h"
#include "image/firmware_image.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/program_texts.h"

namespace {

using texts::BANNER;
using texts::PASSED;
using texts::SETTINGS_AND_PROMPT;
using texts::USAGE;

const std::string CORRUPT = "  ERROR(30) Modem code is corrupted\nProgram terminated\n";

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::vector<sim::PortAccess> ports;
  uint8_t break_checking = 0;
  bool handlers_kept = true;  // vectors 9, 0x1C and the UART's IRQ as they were before the run
  bool uart_irq_masked = false;
  uint8_t cursor_shape = 0;
  std::vector<sim::SimMachine::PortCheck> port_checks;
  std::string err;
};

class MainSequence : public testing::Test {
 protected:
  void SetUp() override { program_reset(); }
  void TearDown() override { program_reset(); }

  Outcome run(const std::vector<const char*>& arguments, const std::string& keys = "",
              bool end_of_input = false) {
    std::vector<const char*> argv = {"mfw"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    sim::SimMachine machine(machine_options);
    if (!keys.empty()) machine.type_keys(keys);
    if (end_of_input) machine.close_input();
    const uint8_t watched[] = {0x09, 0x1C, 0x08 + 3};
    InterruptVector before[3];
    for (int i = 0; i < 3; ++i) before[i] = machine.pc().vectors[watched[i]].load();
    machine.log_ports(true);

    Outcome result;
    result.exit_code = machine.run([&] { return mfw_main(static_cast<int>(argv.size()), argv.data()); });
    result.out = machine.out();
    result.ports = machine.port_log();
    result.break_checking = machine.break_checking();
    result.uart_irq_masked = (machine.pc().pic.imr & (1 << 3)) != 0;
    result.cursor_shape = machine.screen().cursor_shape;
    result.port_checks = machine.port_checks();
    result.err = machine.err();
    for (int i = 0; i < 3; ++i) {
      if (machine.pc().vectors[watched[i]].load() != before[i]) result.handlers_kept = false;
    }
    return result;
  }

  sim::SimMachine::Options machine_options;
};

// Ends that leave before the port is opened: exact output, exit code, nothing taken over.
TEST_F(MainSequence, OptionEndsPrintOneReportAndTouchNoPort) {
  struct Case {
    std::vector<const char*> arguments;
    std::string out;
    int exit_code;
  };
  const std::string& bad_option = texts::BAD_OPTION;
  const Case cases[] = {
      {{"/x"}, bad_option, 4},
      {{"/x", "/c=9"}, bad_option, 4},  // the arguments after a refusal are not examined
      {{"/q", "/x"}, bad_option, 4},    // the final report does not depend on quiet mode
      {{"/c=5"}, "  ERROR(09) Unsupported COM port\n", 9},
      {{"/a=3g8", "/p"}, "  ERROR(05) Non Hexidecimal number\n", 5},
      {{"/?"}, USAGE + " OK\n", 3},
      {{"/?", "/x"}, USAGE + " OK\n", 3},
      {{"/OXY"}, " OK\n", 3},
  };
  for (const Case& c : cases) {
    const std::string name = c.arguments.front();
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.exit_code, c.exit_code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_TRUE(r.ports.empty()) << name;
    EXPECT_TRUE(r.port_checks.empty()) << name;  // no port chosen, no device to name
    EXPECT_EQ(r.break_checking, 1) << name;
    program_reset();
  }
}

// The platform names the device for the chosen port after the image check and before the question.
TEST_F(MainSequence, PortIsCheckedOnceBeforeTheQuestion) {
  const Outcome asked = run({"/c=1", "/i=5"}, "n");
  ASSERT_EQ(asked.port_checks.size(), 1u);
  EXPECT_EQ(asked.port_checks[0].base_address, 0x3F8);
  EXPECT_EQ(asked.port_checks[0].irq, 5);
  EXPECT_EQ(asked.port_checks[0].out_before, BANNER.size() + PASSED.size());
  EXPECT_EQ(asked.exit_code, 1);

  program_reset();
  const Outcome quiet = run({"/q"});
  ASSERT_EQ(quiet.port_checks.size(), 1u);
  EXPECT_EQ(quiet.port_checks[0].out_before, 0u);
}

// A refused device: the failed handshake's message and code, no question, nothing taken over.
TEST_F(MainSequence, RefusedPortEndsAsAFailedHandshakeWithoutTouchingIt) {
  machine_options.refusal = "mfw: the line refuses this run";
  const std::string failed = "  ERROR(15) Handshake failed\n";
  struct Case {
    std::vector<const char*> arguments;
    std::string out;
  };
  const Case cases[] = {{{}, BANNER + PASSED + failed}, {{"/p"}, BANNER + PASSED + failed}, {{"/q"}, failed}};
  for (const Case& c : cases) {
    const Outcome r = run(c.arguments, "y");
    EXPECT_EQ(r.exit_code, 15);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.ports.empty());
    EXPECT_TRUE(r.handlers_kept);
    EXPECT_EQ(r.break_checking, 1);
    EXPECT_EQ(r.err, "mfw: the line refuses this run\n");
    program_reset();
  }
}

TEST_F(MainSequence, CreditsPageEndsWithDone) {
  const Outcome r = run({"/orv"}, "k");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, " OK\n");
}

TEST_F(MainSequence, NoAtThePromptAbortsWithUsageAndOpensNothing) {
  for (bool end_of_input : {false, true}) {
    const Outcome r = run({}, end_of_input ? "" : "xn", end_of_input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, BANNER + PASSED + SETTINGS_AND_PROMPT + texts::ABORTED + USAGE);
    EXPECT_TRUE(r.handlers_kept);
    for (const sim::PortAccess& access : r.ports) {
      EXPECT_FALSE(access.port >= 0x2F8 && access.port <= 0x2FF) << "UART port " << access.port;
      EXPECT_FALSE(access.port == 0x21 && access.write) << "interrupt mask written";
    }
    EXPECT_EQ(r.break_checking, 1);
    program_reset();
  }
}

// No modem on the line: the first handshake fails, and everything taken is given back before the
// one final report.
TEST_F(MainSequence, FailedPhaseStillClosesAndReportsOnce) {
  const std::string failed = "  ERROR(15) Handshake failed\n";
  const Outcome quiet = run({"/q"});
  EXPECT_EQ(quiet.exit_code, 15);
  EXPECT_EQ(quiet.out.find("Orvandel"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("Validation"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("Current Settings"), std::string::npos) << quiet.out;
  ASSERT_GT(quiet.out.size(), failed.size() + 1);
  EXPECT_EQ(quiet.out.substr(quiet.out.size() - failed.size() - 1), "\n" + failed);
  EXPECT_NE(quiet.out.substr(quiet.out.size() - failed.size() - 2), "\n\n" + failed);

  program_reset();
  const Outcome confirmed = run({"/p"});
  EXPECT_EQ(confirmed.exit_code, 15);
  EXPECT_EQ(confirmed.out.substr(0, BANNER.size() + PASSED.size()), BANNER + PASSED);
  EXPECT_EQ(confirmed.out.find("Current Settings"), std::string::npos) << confirmed.out;
  // In verbose mode an empty line follows the phase output.
  ASSERT_GT(confirmed.out.size(), failed.size() + 2);
  EXPECT_EQ(confirmed.out.substr(confirmed.out.size() - failed.size() - 2), "\n\n" + failed);
  EXPECT_EQ(confirmed.cursor_shape, CURSOR_NORMAL);

  for (const Outcome* r : {&quiet, &confirmed}) {
    EXPECT_TRUE(r->handlers_kept);
    EXPECT_TRUE(r->uart_irq_masked);
    EXPECT_EQ(r->break_checking, 1);
  }
}

// A copy of the carried image with one byte of a code block flipped.
class CorruptImage : public MainSequence {
 protected:
  void SetUp() override {
    MainSequence::SetUp();
    copy_ = *firmware_image;
    const size_t block = 2;
    block_.assign(copy_.code.location[block], copy_.code.location[block] + copy_.code.length[block]);
    block_[100] ^= 0x01;
    copy_.code.location[block] = block_.data();
    firmware_image = &copy_;
  }

 private:
  FirmwareImage copy_{};
  std::vector<uint8_t> block_;
};

TEST_F(CorruptImage, EndsAtOnceWithCode30) {
  const Outcome verbose = run({});
  EXPECT_EQ(verbose.exit_code, 30);
  EXPECT_EQ(verbose.out, BANNER + CORRUPT);  // no final report, nothing after the message
  EXPECT_TRUE(verbose.ports.empty());
  EXPECT_TRUE(verbose.port_checks.empty());
  EXPECT_EQ(verbose.break_checking, 0);  // the exit comes before break checking is set on again

  // The check runs even when an option has already ended the run.
  const Outcome usage = run({"/?"});
  EXPECT_EQ(usage.exit_code, 30);
  EXPECT_EQ(usage.out, USAGE + CORRUPT);
}

TEST(ExitCode, FailedRunNeverExitsZero) {
  struct Case {
    StatusCode status;
    int exit_code;
  };
  const Case cases[] = {{ST_DOWNLOAD_OK, 0},
                        {ST_USER_ABORT, 1},
                        {ST_DONE, 3},
                        {ST_HANDSHAKE_FAILED, 15},
                        {ST_UNKNOWN_REPLY, 32},
                        {0, 31},
                        {-1, 255},
                        {-128, 128},
                        {256, 31}};
  for (const Case& c : cases) EXPECT_EQ(exit_code_for(c.status), c.exit_code) << c.status;
}

}  // namespace

// The modem's download mode needs the line settled before it is woken: after the port is opened
// (its IRQ unmasked at the interrupt controller) the first wake-up byte goes to the UART's holding
// register in the 12th timer tick, not in the 11th.
TEST_F(MainSequence, FirstWakeUpByteWaitsTwelveTicksAfterThePortOpens) {
  const Outcome r = run({"/q"});
  const auto ticks_by = [](sim::Nanoseconds at) {
    uint64_t k = 0;
    while (sim::tick_time(k + 1) <= at) ++k;
    return k;
  };
  std::optional<sim::Nanoseconds> opened, first_byte;
  bool divisor_latch = false;
  for (const sim::PortAccess& a : r.ports) {
    if (!a.write) continue;
    if (a.port == 0x21 && (a.value & (1 << 3)) == 0 && !opened) opened = a.at;
    if (a.port == 0x2F8 + 3) divisor_latch = (a.value & 0x80) != 0;
    if (a.port == 0x2F8 && !divisor_latch && opened && !first_byte) first_byte = a.at;
  }
  ASSERT_TRUE(opened && first_byte);
  EXPECT_EQ(ticks_by(*first_byte) - ticks_by(*opened), 12u);
  EXPECT_EQ(*first_byte, sim::tick_time(ticks_by(*opened) + 12)) << "written in the tick that ends the pause";
}
