// The support trace's file: how it is opened where others may plant links, files or devices, and
// a write that fails or cannot keep up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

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

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WireTrace, ANewFileIsTheOwnersAloneAndAnOldOneOfOursStartsEmptyAndNarrowed) {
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
    EXPECT_EQ(mode_of(path), 0600u);
  }

  write_file(path, "an older run's trace, longer than this one\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  wire::WireTrace trace;
  ASSERT_EQ(trace.open(path), "");
  EXPECT_EQ(mode_of(path), 0600u);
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

// Only a file takes the trace: a device (as root, a disk's first megabytes), a terminal (the
// modem's own line, where the heading would go down the wire), a socket and another user's FIFO
// (which would hand them every firmware byte) are refused before anything is written to them.
TEST(WireTrace, OnlyAFileDevNullOrAFifoOfOursTakesTheTrace) {
  const test_support::TempFolder folder("mfw-trace");
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string socket_path = (folder.path() / "socket").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const std::string own_fifo = (folder.path() / "fifo").string(),
                    lone_fifo = (folder.path() / "lone").string();
  ASSERT_EQ(mkfifo(own_fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(lone_fifo.c_str(), 0600), 0);
  const int reader = open(own_fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {"/dev/full", "it is a device, not a file"},
      {"/dev/zero", "it is a device, not a file"},
      {terminal, "it is a device, not a file"},
      {socket_path, "it is a socket, not a file"},
      {lone_fifo, "nothing reads the FIFO"},
      {"/dev/null", ""},
      {own_fifo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    wire::WireTrace trace;
    EXPECT_EQ(trace.open(c.path), c.problem);
    EXPECT_EQ(trace.is_open(), c.problem.empty());
    trace.heading("mfw trace");
    trace.close();
  }
  char got[64];
  EXPECT_EQ(read(master, got, sizeof got), -1) << "the terminal was written";
  EXPECT_EQ(read(reader, got, sizeof got), 12);

  // A block device (a loop device's node: major 7) is refused before it is opened, so not a byte of
  // a disk is overwritten. Only root may make the node.
  const std::string loop = (folder.path() / "loop").string();
  if (mknod(loop.c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0) {
    wire::WireTrace trace;
    EXPECT_EQ(trace.open(loop), "it is a device, not a file");
    EXPECT_FALSE(trace.is_open());
  }

  if (geteuid() == 0) {
    ASSERT_EQ(chown(own_fifo.c_str(), 65534, 65534), 0);
    wire::WireTrace trace;
    EXPECT_EQ(trace.open(own_fifo), "the FIFO belongs to another user");
    trace.heading("mfw trace");
    EXPECT_LE(read(reader, got, sizeof got), 0) << "another user's FIFO was written";
  }
  close(reader);
  close(listener);
  close(master);
}

// A FIFO whose reader stops: the trace is handed over without waiting, and once more is waiting
// than the writer holds, it stops with a word, once; the caller never blocks.
TEST(WireTrace, AFifoWhoseReaderStopsEndsTheTraceWithoutHoldingTheCaller) {
  const test_support::TempFolder folder("mfw-trace");
  const std::string fifo = (folder.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::vector<wire::WireTrace::Stop> told;
  {
    wire::WireTrace trace;
    ASSERT_EQ(trace.open(fifo), "");
    trace.on_failure([&told](wire::WireTrace::Stop why, const std::string&) { told.push_back(why); });
    const std::vector<uint8_t> block(1000, 0x5A);
    for (int i = 0; i < 1000; ++i) trace.sent(block.data(), block.size());  // 3.5 MB of lines
    EXPECT_FALSE(trace.is_open());
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], wire::WireTrace::Stop::fell_behind);
  close(reader);
}

// Past a file size limit (with SIGXFSZ ignored, as the run ignores it): the write fails, which is
// told once, with the system's words.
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
    trace.on_failure([&told](wire::WireTrace::Stop why, const std::string& reason) {
      told.push_back((why == wire::WireTrace::Stop::failed ? "failed: " : "behind: ") + reason);
    });
    const std::vector<uint8_t> block(1000, 0x5A);
    for (int i = 0; i < 10; ++i) trace.sent(block.data(), block.size());
  }
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "failed: File too large");
}

}  // namespace
