// The support trace's file: how it is opened where others may plant links or files, and a write
// that fails.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/trace/wire_trace.h"
#include "tests/support/temp_folder.h"

namespace {

std::string contents(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(WireTrace, ANewFileIsTheOwnersAloneAndAnOldOneOfOursStartsEmpty) {
  const test_support::TempFolder folder("mfw-trace");
  const std::string path = (folder.path() / "trace").string();
  for (const mode_t mask : {mode_t{022}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    unlink(path.c_str());
    const mode_t previous = umask(mask);
    wire::WireTrace trace;
    const std::string problem = trace.open(path);
    umask(previous);
    ASSERT_EQ(problem, "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  write_file(path, "an older run's trace, longer than this one\n");
  wire::WireTrace trace;
  ASSERT_EQ(trace.open(path), "");
  trace.heading("mfw trace");
  trace.close();
  EXPECT_EQ(contents(path), "# mfw trace\n");
}

// A link at the trace's path is never followed, and a file of another user is neither emptied nor
// written: run as root in a shared /tmp, the trace must not become a way to destroy a file.
TEST(WireTrace, ALinkOrAnotherUsersFileIsRefusedAndLeftAsItWas) {
  const test_support::TempFolder folder("mfw-trace");
  const std::string target = (folder.path() / "precious").string(), link = (folder.path() / "trace").string();
  write_file(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  wire::WireTrace trace;
  EXPECT_EQ(trace.open(link), "it is a symbolic link");
  EXPECT_FALSE(trace.is_open());
  EXPECT_EQ(contents(target), "precious\n");

  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  EXPECT_EQ(trace.open(target), "the file belongs to another user");
  EXPECT_FALSE(trace.is_open());
  EXPECT_EQ(contents(target), "precious\n");
}

// A device is written as it is (nothing to empty); when its writes fail, that is told once and the
// trace stops, whatever comes after.
TEST(WireTrace, AFailedWriteIsToldOnceAndEndsTheTrace) {
  wire::WireTrace null_trace;
  EXPECT_EQ(null_trace.open("/dev/null"), "");

  wire::WireTrace trace;
  ASSERT_EQ(trace.open("/dev/full"), "");
  std::vector<std::string> told;
  trace.on_failure([&told](const std::string& reason) { told.push_back(reason); });
  const uint8_t bytes[] = {0xAA, 0x55};
  trace.heading("mfw trace");
  trace.sent(bytes, sizeof bytes);
  trace.note("phase code");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "No space left on device");
  EXPECT_FALSE(trace.is_open());
}

// Past a file size limit (with SIGXFSZ ignored, as the run ignores it): the same.
TEST(WireTrace, AFileSizeLimitStopsTheTraceWithAWord) {
  const test_support::TempFolder folder("mfw-trace");
  const std::string path = (folder.path() / "trace").string();
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  getrlimit(RLIMIT_FSIZE, &previous);
  const rlimit small{4096, previous.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<std::string> told;
  {
    wire::WireTrace trace;
    ASSERT_EQ(trace.open(path), "");
    trace.on_failure([&told](const std::string& reason) { told.push_back(reason); });
    const std::vector<uint8_t> block(1000, 0x5A);
    for (int i = 0; i < 10; ++i) trace.sent(block.data(), block.size());
  }
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "File too large");
}

}  // namespace
