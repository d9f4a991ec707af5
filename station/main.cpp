// mfw-station: flashes several modems at once, one `mfw /q /p` per device, or each adapter as it
// appears under a watched folder.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "mfw_commit.h"
#include "station/results.h"
#include "station/station.h"

namespace {

constexpr const char* USAGE =
    "Usage: mfw-station [OPTION]... DEVICE...\n"
    "       mfw-station [OPTION]... --watch [FOLDER]\n"
    "Flashes several modems at once: one `mfw /q /p` per device\n"
    "(MFW_DEVICE=DEVICE), or with --watch each adapter as it appears in FOLDER\n"
    "(default /dev/serial/by-id), until Ctrl-C.\n"
    "\n"
    "  --mfw PATH      the mfw to run (default: the one beside this program,\n"
    "                  else on PATH)\n"
    "  --rate N        the bit rate, passed on as /b=N (9600 to 115200)\n"
    "  --report FILE   append each run's record and the station's own lines\n"
    "  --jobs N        at most N runs at once (default: every device at once)\n"
    "  --watch         flash the adapters in FOLDER as they are plugged in\n"
    "  --help, --version\n"
    "\n"
    "Ctrl-C or SIGTERM: no new run starts, the running ones finish; a second\n"
    "one passes SIGTERM on to them. Exit status: 0 every run succeeded, 1 a run\n"
    "failed, 2 usage, 3 stopped before every device was flashed, 71 the report\n"
    "or the signals could not be set up.\n";

// An empty path is refused before access is asked, and access checks execute permission only, so a
// folder with its x bit set also passes.
bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// The mfw that goes with this station: its own name without "-station" (mfw-station: mfw;
// mfw-NAME-station: mfw-NAME), beside its own executable, else on PATH.
std::string default_mfw(const char* argv0) {
  // The real executable's name comes from /proc/self/exe; only when that link cannot be read is
  // argv[0]'s last component used, and then no sibling is looked for.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string name = std::filesystem::path(argv0).filename().string();
  if (!error) name = self.filename().string();
  const std::string suffix = "-station";
  std::string program = "mfw";
  // The name must be longer than the suffix, so a program called just "-station" still runs "mfw";
  // mfw-lab-station yields mfw-lab.
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    program = name.substr(0, name.size() - suffix.size());
  }
  if (!error && executable((self.parent_path() / program).string()))
    return (self.parent_path() / program).string();
  if (const char* path = std::getenv("PATH")) {
    std::string folders = path;
    // Each colon-separated entry is tried in order, an empty one standing for "."; the loop runs
    // to start == size, so "/bin:" tries /bin and then ".".
    for (size_t start = 0; start <= folders.size();) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      const std::string folder = end > start ? folders.substr(start, end - start) : ".";
      if (executable(folder + "/" + program)) return folder + "/" + program;
      start = end + 1;
    }
  }
  // The bare name is returned when nothing is found; main then tests it against the current folder
  // and reports it as not executable.
  return program;
}

// The whole text must be a decimal number from 1 to 10000: "4x", "" and "0" are refused, and value
// keeps what it held.
bool parse_count(const char* text, int& value) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > 10000) return false;
  value = static_cast<int>(n);
  return true;
}

// The message goes to stderr, and main returns the result as the exit status.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "mfw-station: %s\nTry 'mfw-station --help'.\n", message.c_str());
  return station::STATION_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // The codes 1 to 7 differ from '?', which getopt_long returns for an unknown option or a missing
  // argument and which falls to the default branch.
  enum { MFW = 1, RATE, REPORT, JOBS, WATCH, HELP, VERSION };
  const option options[] = {
      {"mfw", required_argument, nullptr, MFW},       {"rate", required_argument, nullptr, RATE},
      {"report", required_argument, nullptr, REPORT}, {"jobs", required_argument, nullptr, JOBS},
      {"watch", optional_argument, nullptr, WATCH},   {"help", no_argument, nullptr, HELP},
      {"version", no_argument, nullptr, VERSION},     {nullptr, 0, nullptr, 0}};
  station::Settings settings;
  bool watch = false;
  std::string watch_folder = "/dev/serial/by-id";
  // getopt_long prints nothing itself; usage_error writes the one message.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case MFW: settings.run.mfw = optarg; break;
      case RATE:
        // Only an exact match is stored, taken from the literal, so "09600" or "9600 " is refused.
        for (const char* rate : {"9600", "19200", "38400", "57600", "115200"}) {
          if (std::strcmp(optarg, rate) == 0) settings.run.rate = rate;
        }
        if (settings.run.rate.empty()) return usage_error("--rate takes 9600, 19200, 38400, 57600 or 115200");
        break;
      case REPORT: settings.report = optarg; break;
      case JOBS:
        if (!parse_count(optarg, settings.jobs)) return usage_error("--jobs takes a number from 1");
        break;
      case WATCH:
        watch = true;
        // With an optional argument, optarg is set only for --watch=DIR; in "--watch DIR" the
        // folder stays a positional argument and is taken below.
        if (optarg) watch_folder = optarg;
        break;
      case HELP: std::fputs(USAGE, stdout); return 0;
      case VERSION:
        std::printf("mfw-station %s\n%s\n", MFW_VERSION,
                    MFW_COMMIT[0] != 0 ? ("built from commit " + std::string(MFW_COMMIT)).c_str()
                                       : "not built from a git checkout");
        return 0;
      default:
        return usage_error(std::string("unknown option ") +
                           (optind > 0 && optind <= argc ? argv[optind - 1] : ""));
    }
  }
  // getopt_long has moved the non-option arguments to the end, starting at optind.
  for (int i = optind; i < argc; ++i) settings.devices.push_back(argv[i]);
  if (watch) {
    // With --watch, the one argument left is the folder: "--watch DIR" reads as a person writes it.
    if (settings.devices.size() > 1) return usage_error("--watch takes one folder and no devices");
    if (settings.devices.size() == 1) watch_folder = settings.devices[0];
    settings.devices.clear();
    settings.watch = watch_folder;
  } else if (settings.devices.empty()) {
    return usage_error("no device given");
  }
  if (settings.run.mfw.empty()) settings.run.mfw = default_mfw(argv[0]);
  // The program found or given is checked before any run starts, so a bad path ends with the usage
  // status.
  if (!executable(settings.run.mfw)) {
    std::fprintf(stderr, "mfw-station: the mfw to run, %s, is not an executable program (--mfw PATH)\n",
                 settings.run.mfw.c_str());
    return station::STATION_USAGE;
  }
  // A relative path is resolved against the current folder here.
  settings.run.mfw = std::filesystem::absolute(settings.run.mfw).string();
  return station::run_station(settings);
}
