/*
 * Reads the run's settings through a lookup that gives each name's value, or null when it is
 * unset. Unset names become absent optionals, empty strings or the flags' defaults, and the
 * environment version passes getenv as that lookup. machine_options carries only the trace file
 * and the demo-image permission into the machine's Options.
 */
#include "platform/realtime/run_config.h"

#include <cstdlib>

namespace realtime {

namespace {

std::optional<std::string> setting(Lookup lookup, const char* name) {
  const char* value = lookup(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

RunConfig read_run_config(Lookup lookup) {
  RunConfig config;
  config.device = setting(lookup, "MFW_DEVICE");
  config.trace = setting(lookup, "MFW_TRACE").value_or("");
  // Unset or empty counts as on: only exactly "0" turns it off. "1" is required for
  // MFW_DEMO_IMAGE.
  config.realtime = setting(lookup, "MFW_REALTIME").value_or("") != "0";
  config.demo_image_allowed = setting(lookup, "MFW_DEMO_IMAGE").value_or("") == "1";
  config.line_kind = setting(lookup, "MFW_LINE_KIND");
  config.report = setting(lookup, "MFW_REPORT").value_or("");
  config.progress_fd = setting(lookup, "MFW_PROGRESS_FD").value_or("");
  config.sudo_user = setting(lookup, "SUDO_USER");
  return config;
}

RunConfig read_run_config() {
  return read_run_config([](const char* name) -> const char* { return std::getenv(name); });
}

RealtimeMachine::Options machine_options(const RunConfig& config) {
  RealtimeMachine::Options options;
  options.trace = config.trace;
  options.demo_image_allowed = config.demo_image_allowed;
  return options;
}

}  // namespace realtime
