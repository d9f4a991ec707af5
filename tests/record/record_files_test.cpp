// Where the record and the progress lines go: the report file opened as the trace is (a regular
// file of ours only, no link followed, 0600), one whole line appended per run; a progress
// descriptor that cannot take a line loses it rather than wait.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/record/run_record.h"
#include "platform/trace/private_file.h"
#include "platform/trace/trace_writer.h"
#include "tests/support/temp_folder.h"

namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Two runs append a line each to the same file, whole; the file is ours alone.
TEST(ReportFile, EachRunAppendsOneWholeLine) {
  const test_support::TempFolder folder("mfw-record");
  const auto path = folder.path() / "runs.jsonl";
  std::ofstream(path) << "{\"format\":\"mfw-station\"}\n";
  chmod(path.c_str(), 0644);
  std::string expected = "{\"format\":\"mfw-station\"}\n";
  for (const int code : {0, 16}) {
    record::RunRecord r(record::RunFacts{});
    ASSERT_EQ(r.start_report(path.string()), "");
    r.started(0);
    r.ended(1, code, "message", "");
    expected += r.json() + "\n";
  }
  EXPECT_EQ(contents(path), expected);
  EXPECT_EQ(mode_of(path), 0600u) << "an existing file of ours is narrowed";
}

TEST(ReportFile, ANewFileIsOursAlone) {
  const test_support::TempFolder folder("mfw-record");
  const auto path = folder.path() / "new.jsonl";
  const mode_t old_mask = umask(0);
  const wire::PrivateFile file = wire::open_private_file(path.string(), wire::Existing::appended);
  umask(old_mask);
  ASSERT_GE(file.fd, 0) << file.problem;
  close(file.fd);
  EXPECT_EQ(mode_of(path), 0600u);
}

// The record is opened as the trace is (its own table of kinds is the trace's): a link at the path
// is not followed, and nothing is appended to a device, a folder or another user's file.
TEST(ReportFile, RefusesLinksDevicesAndOtherUsersFiles) {
  const test_support::TempFolder folder("mfw-record");
  const auto target = folder.path() / "target";
  std::ofstream(target) << "kept\n";
  const auto link = folder.path() / "link";
  std::filesystem::create_symlink(target, link);

  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {link.string(), "it is a symbolic link"},
      {"/dev/full", "it is a device, not a file"},
      {folder.path().string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    record::RunRecord r(record::RunFacts{});
    EXPECT_EQ(r.start_report(c.path), c.problem) << c.path;
  }
  EXPECT_EQ(contents(target), "kept\n");

  if (geteuid() == 0) {  // only root can give a file away
    const auto theirs = folder.path() / "theirs";
    std::ofstream(theirs) << "theirs\n";
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    record::RunRecord r(record::RunFacts{});
    EXPECT_EQ(r.start_report(theirs.string()), "the file belongs to another user");
    EXPECT_EQ(contents(theirs), "theirs\n");
  }
}

TEST(ProgressLines, ADescriptorThatCannotTakeThemIsRefused) {
  const test_support::TempFolder folder("mfw-record");
  const auto path = folder.path() / "read-only";
  std::ofstream(path) << "";
  const int read_only = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  record::ProgressLines lines;
  EXPECT_EQ(lines.start(read_only), "descriptor " + std::to_string(read_only) + " is not open for writing");
  EXPECT_FALSE(lines.is_on());
  close(read_only);
  EXPECT_EQ(lines.start(read_only), "descriptor " + std::to_string(read_only) + " is not open");
  EXPECT_FALSE(lines.is_on());
}

// A reader that reads nothing: its pipe is full, and every line is lost at once. The pipe's write
// end blocks, as a station's pipe may; a line written regardless would hang this test.
TEST(ProgressLines, AFullPipeLosesLinesAndNeverWaits) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (write(fds[1], filler.data(), filler.size()) > 0) {
  }
  while (write(fds[1], "x", 1) > 0) {
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_WRONLY), 0);  // blocking again

  record::ProgressLines lines;
  ASSERT_EQ(lines.start(fds[1]), "");
  lines.phase("code");
  for (int p = 0; p <= 100; ++p) lines.percent(p);
  lines.end(0);
  EXPECT_EQ(lines.lost(), 103u);
  close(fds[0]);
  close(fds[1]);
}

// Text the writer has taken in hand counts against its capacity as much as text still queued: a
// reader that has stopped cannot make it hold more than it may.
TEST(TraceWriter, WhatItHoldsInHandCountsAgainstItsCapacity) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  const char filler = 'x';
  while (write(pipe_fds[1], &filler, 1) == 1) {
  }
  const sighandler_t previous = signal(SIGPIPE, SIG_IGN);
  {
    wire::TraceWriter writer(100);
    writer.start(pipe_fds[1]);
    EXPECT_TRUE(writer.put(std::string(60, 'a')));
    // Taken in hand a gather time later, it waits there for room that never comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(writer.put(std::string(60, 'b')));
    EXPECT_EQ(writer.stopped(nullptr), wire::TraceWriter::Stop::fell_behind);
  }
  close(pipe_fds[0]);
  signal(SIGPIPE, previous);
}

}  // namespace
