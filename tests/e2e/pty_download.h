// One run of build/mfw against build/modemsim on a fresh pseudo-terminal, in real time: modemsim
// starts first and names its slave side, mfw gets it through MFW_DEVICE, and once mfw has ended
// modemsim is stopped and writes its flash. Header only; for the end-to-end tests and the benchmarks.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace e2e {

using test_support::Child;
using test_support::ChildOptions;
using test_support::Clock;

struct DownloadSetup {
  std::string mfw, modemsim;  // the programs' paths
  std::vector<std::string> mfw_arguments;
  std::vector<std::string> mfw_environment;     // NAME=value, besides MFW_DEVICE and LC_ALL; DEVICE
                                                // in a value stands for modemsim's device
  std::vector<std::string> modemsim_arguments;  // --flash is added
  std::optional<std::string> config;            // orv.cfg in mfw's working directory
  size_t config_repeat = 1;                     // orv.cfg holds `config` this many times over
  bool on_terminal = false;                     // mfw on a terminal of its own (Child's terminal)
  std::vector<int> mfw_ignored_signals;         // mfw started with these ignored
  rlim_t mfw_file_size_limit = RLIM_INFINITY;   // mfw's ulimit -f, in bytes
  bool mfw_no_core_dump = false;                // mfw's ulimit -c 0
  std::chrono::seconds timeout{180};
  std::vector<std::pair<int, int>> mfw_passed_fds;  // {ours, mfw's}
};

// Started by start(), ended by finish(); several can run side by side.
class PtyDownload {
 public:
  explicit PtyDownload(DownloadSetup setup) : setup_(std::move(setup)) {}

  // False, with `problem` set, when modemsim does not come up.
  bool start() {
    flash_path_ = (folder_.path() / "flash.bin").string();
    std::vector<std::string> modem_argv = {setup_.modemsim, "--flash", flash_path_};
    modem_argv.insert(modem_argv.end(), setup_.modemsim_arguments.begin(), setup_.modemsim_arguments.end());
    ChildOptions modem;
    modem.argv = modem_argv;
    modemsim_ = std::make_unique<Child>(modem);
    const std::optional<std::string> slave = modemsim_->read_line(std::chrono::seconds(10));
    if (!slave || slave->rfind("/dev/", 0) != 0) {
      problem = "modemsim named no device";
      return false;
    }
    slave_path = *slave;

    const std::filesystem::path work = folder_.path() / "work";
    std::filesystem::create_directory(work);
    if (setup_.config) {
      std::ofstream file(work / "orv.cfg", std::ios::binary);
      for (size_t i = 0; i < setup_.config_repeat; ++i) file << *setup_.config;
    }
    std::vector<std::string> mfw_argv = {setup_.mfw};
    mfw_argv.insert(mfw_argv.end(), setup_.mfw_arguments.begin(), setup_.mfw_arguments.end());
    // LC_ALL=C: the bar's code page 437 characters come through as their raw bytes.
    std::vector<std::string> environment = {"MFW_DEVICE=" + slave_path, "LC_ALL=C"};
    for (std::string entry : setup_.mfw_environment) {
      const size_t at = entry.find("=DEVICE");
      if (at != std::string::npos && at + 7 == entry.size()) entry = entry.substr(0, at + 1) + slave_path;
      environment.push_back(entry);
    }
    ChildOptions mfw;
    mfw.argv = mfw_argv;
    mfw.environment = environment;
    mfw.directory = work.string();
    mfw.terminal = setup_.on_terminal;
    mfw.ignored_signals = setup_.mfw_ignored_signals;
    mfw.file_size_limit = setup_.mfw_file_size_limit;
    mfw.no_core_dump = setup_.mfw_no_core_dump;
    mfw.passed_fds = setup_.mfw_passed_fds;
    mfw_ = std::make_unique<Child>(mfw);
    return true;
  }

  // Waits for mfw, then stops modemsim. False, with `problem` set, when either had to be killed.
  bool finish() {
    bool ok = true;
    if (!mfw_->wait(setup_.timeout)) {
      problem = "mfw did not end in time";
      ok = false;
    }
    modemsim_->signal(SIGTERM);
    if (!modemsim_->wait(std::chrono::seconds(30))) {
      problem = "modemsim did not end";
      ok = false;
    }
    return ok;
  }

  const Child& mfw() const { return *mfw_; }
  Child& mfw() { return *mfw_; }
  const Child& modemsim() const { return *modemsim_; }
  Child& modemsim() { return *modemsim_; }

  // The modem's flash as modemsim wrote it at its end; empty when it wrote none.
  std::vector<uint8_t> flash() const {
    std::ifstream file(flash_path_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  std::string slave_path;
  std::string problem;

 private:
  DownloadSetup setup_;
  test_support::TempFolder folder_{"mfw-e2e"};
  std::string flash_path_;
  std::unique_ptr<Child> modemsim_, mfw_;
};

// Short modem delays, and its trace on its standard error: a download at 115200 bit/s then takes about 30 s
// of line time and little else.
inline std::vector<std::string> quick_modem() {
  return {"--erase", "0.3", "--crc", "0.1", "--restart", "0.1", "--reset", "0.5", "--verbose"};
}

}  // namespace e2e
