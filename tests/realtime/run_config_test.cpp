// The run's configuration as both entries read it from the environment.
#include "platform/realtime/run_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::map<std::string, std::string> environment;

const char* lookup(const char* name) {
  const auto found = environment.find(name);
  return found == environment.end() ? nullptr : found->second.c_str();
}

realtime::RunConfig with(const char* name, const char* value) {
  environment.clear();
  if (value != nullptr) environment[name] = value;
  return realtime::read_run_config(lookup);
}

TEST(RunConfig, NothingSetIsTheDefaultRun) {
  environment.clear();
  const realtime::RunConfig config = realtime::read_run_config(lookup);
  EXPECT_FALSE(config.device.has_value());
  EXPECT_FALSE(config.line_kind.has_value());
  EXPECT_FALSE(config.sudo_user.has_value());
  EXPECT_EQ(config.trace, "");
  EXPECT_EQ(config.report, "");
  EXPECT_EQ(config.progress_fd, "");
  EXPECT_TRUE(config.realtime);
  EXPECT_FALSE(config.demo_image_allowed);
}

// Only "0" turns the real-time class off, only "1" allows the generated image.
TEST(RunConfig, TheTwoSwitchesTakeOneValueEach) {
  const struct {
    const char* value;  // null: unset
    bool realtime;
    bool demo_image;
  } cases[] = {{nullptr, true, false}, {"0", false, false}, {"1", true, true},   {"", true, false},
               {"00", true, false},    {"10", true, false}, {"no", true, false}, {" 1", true, false},
               {"1 ", true, false},    {"yes", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(with("MFW_REALTIME", c.value).realtime, c.realtime);
    EXPECT_EQ(with("MFW_DEMO_IMAGE", c.value).demo_image_allowed, c.demo_image);
  }
}

// A setting given empty is still given where that counts: an empty MFW_DEVICE is no device through
// sudo, an empty MFW_LINE_KIND is told as none of the kinds.
TEST(RunConfig, EachNameReachesItsFieldAndAnEmptyOneStillCounts) {
  environment = {{"MFW_DEVICE", "/dev/ttyUSB0"}, {"MFW_TRACE", "/tmp/t"},  {"MFW_LINE_KIND", ""},
                 {"MFW_REPORT", "/tmp/r"},       {"MFW_PROGRESS_FD", "3"}, {"SUDO_USER", "ann"}};
  const realtime::RunConfig config = realtime::read_run_config(lookup);
  EXPECT_EQ(config.device, "/dev/ttyUSB0");
  EXPECT_EQ(config.trace, "/tmp/t");
  EXPECT_EQ(config.line_kind, "");
  EXPECT_EQ(config.report, "/tmp/r");
  EXPECT_EQ(config.progress_fd, "3");
  EXPECT_EQ(config.sudo_user, "ann");
  EXPECT_EQ(with("MFW_DEVICE", "").device, "");

  environment = {{"MFW_TRACE", "/tmp/t"}, {"MFW_DEMO_IMAGE", "1"}};
  const realtime::RealtimeMachine::Options options = machine_options(realtime::read_run_config(lookup));
  EXPECT_EQ(options.trace, "/tmp/t");
  EXPECT_TRUE(options.demo_image_allowed);
}

}  // namespace
