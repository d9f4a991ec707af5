// The run's configuration from the environment, read in one place for every real-time entry
// (Linux and Windows). The program's own settings still come only from its command line; these say
// where its port leads and what is kept of the run.
#pragma once

#include <optional>
#include <string>

#include "platform/realtime/realtime_machine.h"

namespace realtime {

struct RunConfig {
  std::optional<std::string> device;  // MFW_DEVICE: the device for the selected port; unset: its own
  std::string trace;                  // MFW_TRACE: a file for the line's trace; empty: none
  bool realtime = true;               // MFW_REALTIME: anything but "0" lets the run raise its class
  bool demo_image_allowed = false;    // MFW_DEMO_IMAGE: only "1" says the device leads to a simulator
  // Linux only.
  std::optional<std::string> line_kind;  // MFW_LINE_KIND: the kind to feed the line as, for measuring
  std::string report;                    // MFW_REPORT: a file the run's record is appended to
  std::string progress_fd;               // MFW_PROGRESS_FD as given: a descriptor for progress lines
  std::optional<std::string> sudo_user;  // SUDO_USER: the run was started through sudo
};

// The process's environment; or, for a test, what `lookup` gives for each name (null: unset).
RunConfig read_run_config();
using Lookup = const char* (*)(const char* name);
RunConfig read_run_config(Lookup lookup);

// The machine's part of it: the trace and the user's word on the demonstration image.
RealtimeMachine::Options machine_options(const RunConfig& config);

}  // namespace realtime
