// build/modemsim in real time on its own pseudo-terminal, driven by a small scripted PC that sets the
// slave's rate as mfw does. Short timings; generous limits on every wait.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/firmware_image.h"
#include "modem/download_modem.h"
#include "tests/support/child_process.h"
#include "tests/support/wire_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using test_support::Child;
using test_support::ChildOptions;
using testing::ElementsAre;

constexpr int WAIT_MS = 5000;  // for anything the modem should answer at once

class Modemsim {
 public:
  // With `error_path`, its standard error goes to that file.
  explicit Modemsim(std::vector<std::string> args, const char* error_path = nullptr) {
    ChildOptions o;
    o.argv = std::move(args);
    o.argv.insert(o.argv.begin(), MODEMSIM_PATH);
    const int error_fd =
        error_path != nullptr ? open(error_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    o.error = test_support::Stream::inherited;
    if (error_fd >= 0) o.passed_fds = {{error_fd, STDERR_FILENO}};
    child_ = std::make_unique<Child>(o);
    if (error_fd >= 0) close(error_fd);
    // The first line is the slave's path.
    slave_path_ = child_->read_line(std::chrono::seconds(10)).value_or("");
  }
  ~Modemsim() {
    child_->signal(SIGTERM);
    child_->wait(std::chrono::seconds(30));
  }
  const std::string& slave_path() const { return slave_path_; }

  // Holds it still (SIGSTOP, once stopped), and lets it go on.
  void stop() {
    child_->signal(SIGSTOP);
    child_->await_stop(std::chrono::seconds(5));
  }
  void go_on() { child_->signal(SIGCONT); }

  // Its exit status, or -1 if it is still running after `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    if (!child_->await_end(limit)) return -1;
    return child_->exited_normally() ? child_->exit_code() : 128;
  }

 private:
  std::unique_ptr<Child> child_;
  std::string slave_path_;
};

// The PC's end: the slave, raw, at the rate it chooses.
class Line {
 public:
  explicit Line(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }

  void rate(speed_t speed) {
    termios t{};
    tcgetattr(fd_, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  void send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // Up to `count` bytes, each within `wait_ms` of the one before.
  Bytes receive(size_t count, int wait_ms = WAIT_MS) {
    Bytes got;
    while (got.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0) break;
      uint8_t b;
      if (read(fd_, &b, 1) != 1) break;
      got.push_back(b);
    }
    return got;
  }
  void discard() { tcflush(fd_, TCIFLUSH); }

  // The PC's half of a handshake at 57600 bit/s, through the erase.
  void hand_shake(uint8_t stage, const uint8_t (&confirmation)[2]) {
    rate(B57600);
    send(Bytes(std::begin(wire::WAKEUP), std::end(wire::WAKEUP)));
    EXPECT_THAT(receive(1), ElementsAre(wire::ACKS[0]));
    rate(B19200);
    send({wire::PROBE});
    std::this_thread::sleep_for(110ms);  // two ticks of drain
    discard();
    rate(B9600);
    EXPECT_THAT(receive(1), ElementsAre(wire::PROBE));
    rate(B57600);
    EXPECT_THAT(receive(4), ElementsAre(0xE2, 13, 0, 1));
    send({stage, confirmation[0], confirmation[1]});
    EXPECT_THAT(receive(2), ElementsAre(wire::ERASING, wire::ERASED));
  }

 private:
  int fd_;
};

Bytes loader_stream() {
  const LoaderBlock& l = CARRIED_IMAGE.loader;
  return Bytes(l.location, l.location + l.length);
}

Bytes code_stream() {
  Bytes all;
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) {
    all.insert(all.end(), CARRIED_IMAGE.code.location[b],
               CARRIED_IMAGE.code.location[b] + CARRIED_IMAGE.code.length[b]);
  }
  return all;
}

std::string file_text(const char* path) {
  std::string text;
  if (std::FILE* file = std::fopen(path, "r")) {
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// A whole download from a scripted PC; then modemsim's --check judges the flash. Its verdict is what
// the DOSBox, Wine and QEMU downloads and the demo believe, so a wrong flash must be told as wrong,
// with where: worn cells past the first 64 KiB and at the very end (the first byte is the unit's).
struct CheckCase {
  const char* name;
  std::vector<std::string> bad_cells;
  int status;
  const char* verdict;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ModemsimCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ModemsimCheck, TakesAWholeDownloadOnItsPseudoTerminalAndJudgesTheFlash) {
  const CheckCase& c = GetParam();
  char flash_path[] = "/tmp/modemsim_flash_XXXXXX";
  int flash_fd = mkstemp(flash_path);
  ASSERT_GE(flash_fd, 0);
  close(flash_fd);
  char error_path[] = "/tmp/modemsim_error_XXXXXX";
  int error_fd = mkstemp(error_path);
  ASSERT_GE(error_fd, 0);
  close(error_fd);

  std::vector<std::string> options = {"--erase",   "0.1",     "--crc",   "0.05",     "--restart",
                                      "0.05",      "--reset", "0.1",     "--quiet",  "2",
                                      "--timeout", "60",      "--flash", flash_path, "--check"};
  for (const std::string& cell : c.bad_cells) options.insert(options.end(), {"--bad-cell", cell});
  Modemsim sim(options, error_path);
  ASSERT_EQ(sim.slave_path().rfind("/dev/", 0), 0u) << sim.slave_path();
  Line pc(sim.slave_path());
  ASSERT_TRUE(pc.is_open());

  pc.hand_shake(wire::LOADER_STAGE, wire::LOADER_CONFIRMATION);
  pc.send(loader_stream());
  EXPECT_THAT(pc.receive(1), ElementsAre(wire::DOWNLOAD_OK));
  std::this_thread::sleep_for(500ms);  // the loader starts

  pc.hand_shake(wire::CODE_STAGE, wire::CODE_CONFIRMATION);
  pc.send(code_stream());
  EXPECT_THAT(pc.receive(1, 20000), ElementsAre(wire::DOWNLOAD_OK));
  std::this_thread::sleep_for(600ms);  // the new code starts

  pc.send({'A', 'T', 'Z', '\r'});
  const std::string reply = "ATZ\r\r\nOK\r\n";
  Bytes got = pc.receive(reply.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), reply);

  EXPECT_EQ(sim.wait_exit(10s), c.status) << "quiet after the configuration line";
  EXPECT_NE(file_text(error_path).find(c.verdict), std::string::npos) << file_text(error_path);
  struct stat st {};
  EXPECT_EQ(stat(flash_path, &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(modem::FLASH_SIZE));
  unlink(flash_path);
  unlink(error_path);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, ModemsimCheck,
    testing::Values(
        CheckCase{
            "AsTheRecordsSay", {}, 0, "modemsim: the flash holds what the carried code stream writes\n"},
        CheckCase{"WornPast64KiBAndAtTheEnd",
                  {"0xFFFFF", "0x10000"},
                  1,
                  "modemsim: the flash does not hold what the carried code stream writes: the first "
                  "difference is at 0x10000 ("}),
    [](const testing::TestParamInfo<CheckCase>& tested) { return std::string(tested.param.name); });

// glibc's own option rules; a value it cannot take, an unknown option or a second device ends it
// with the usage error's status before any pseudo-terminal is made.
TEST(Modemsim, TakesItsOptionsAsOtherGnuToolsDo) {
  Modemsim version({"--version"});
  EXPECT_EQ(version.slave_path(), "modemsim 1.70 (mfw's modem simulator)");  // its first line
  EXPECT_EQ(version.wait_exit(5s), 0);
  const std::vector<std::vector<std::string>> refused = {
      {"--idle", "abc"}, {"--erase=-1"},
      {"--bogus"},       {"--check", "/dev/null", "/dev/zero"},
      {"--trace"},       {"--bad-cell", "0x100000"}};
  for (const std::vector<std::string>& options : refused) {
    Modemsim sim(options);
    EXPECT_EQ(sim.slave_path(), "") << options[0];
    EXPECT_EQ(sim.wait_exit(5s), 2) << options[0];
  }
}

// A flash file that cannot be written is a system error, whatever the run was: no verdict from a
// flash that nobody can read back.
TEST(Modemsim, AFlashFileItCannotWriteIsAnError) {
  Modemsim sim({"--timeout", "0.2", "--flash", "/nonexistent-mfw-folder/flash.bin"});
  EXPECT_EQ(sim.slave_path().rfind("/dev/", 0), 0u) << sim.slave_path();
  EXPECT_EQ(sim.wait_exit(30s), 2);
}

// A faulty modem stays on the line while the PC waits out its own limits: with no verdict after
// the loader, the PC waits up to about 15 s, far past the quiet time of a modem without faults.
TEST(Modemsim, AFaultyModemOutwaitsThePc) {
  Modemsim sim({"--erase=0.05", "--timeout=60", "--fault-stage", "loader", "--no-verdict"});
  Line pc(sim.slave_path());
  ASSERT_TRUE(pc.is_open());
  pc.hand_shake(wire::LOADER_STAGE, wire::LOADER_CONFIRMATION);
  pc.send(loader_stream());
  EXPECT_EQ(sim.wait_exit(8s), -1) << "gone before the PC's wait for its verdict is over";
}

// Installed as mfw-modemsim, it says so: its usage and version name it as it was started. The usage
// fits an 80-column terminal.
TEST(Modemsim, NamesItselfAsItWasStartedAndFitsEightyColumns) {
  const std::string folder = "/tmp/mfw-modemsim-name-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string installed = folder + "/mfw-modemsim";
  ASSERT_EQ(symlink(MODEMSIM_PATH, installed.c_str()), 0);
  const auto output = [&installed](const std::string& option) {
    ChildOptions o;
    o.argv = {installed, option};
    Child child(o);
    child.wait(std::chrono::seconds(10));
    return child.out();
  };
  const std::string help = output("--help");
  const std::string version = output("--version");
  unlink(installed.c_str());
  rmdir(folder.c_str());
  EXPECT_EQ(help.rfind("Usage: mfw-modemsim [OPTION]... [DEVICE]\n", 0), 0u) << help;
  EXPECT_EQ(version.rfind("mfw-modemsim 1.70 (mfw's modem simulator)\n", 0), 0u) << version;
  size_t start = 0;
  for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LT(end - start, 80u) << help.substr(start, end - start);
  }
}

TEST(Modemsim, FaultFlagsReachTheModem) {
  // A report of 25 after byte 20 of the loader: it comes at once, and nothing follows it.
  Modemsim sim(
      {"--erase=0.05", "--idle", "1", "--timeout=30", "--fault-stage", "loader", "--rep", "0x19@20"});
  Line pc(sim.slave_path());
  ASSERT_TRUE(pc.is_open());
  pc.hand_shake(wire::LOADER_STAGE, wire::LOADER_CONFIRMATION);
  Bytes loader = loader_stream();
  ASSERT_GT(loader.size(), 20u);
  pc.send(Bytes(loader.begin(), loader.begin() + 20));
  EXPECT_THAT(pc.receive(1), ElementsAre(wire::BAD_CRC));
  pc.send(Bytes(loader.begin() + 20, loader.end()));
  EXPECT_TRUE(pc.receive(1, 500).empty());
  EXPECT_EQ(sim.wait_exit(10s), 0);
}

TEST(Modemsim, TakesAProbeThatItReadsOnlyAfterThePcsNextRateChange) {
  // The kernel hands what the PC writes on to modemsim later than the PC's next rate change shows
  // (a loaded machine, a QEMU guest whose clock ran on while it waited): the probe still counts when
  // the line was at 19200 bit/s since modemsim last read from it.
  Modemsim sim({"--quiet", "1", "--timeout", "30"});
  Line pc(sim.slave_path());
  ASSERT_TRUE(pc.is_open());
  pc.rate(B57600);
  pc.send(Bytes(std::begin(wire::WAKEUP), std::end(wire::WAKEUP)));
  EXPECT_THAT(pc.receive(1), ElementsAre(wire::ACKS[0]));
  pc.rate(B19200);
  std::this_thread::sleep_for(110ms);  // two ticks, in which modemsim sees the rate
  sim.stop();
  pc.send({wire::PROBE});
  pc.rate(B9600);
  sim.go_on();
  EXPECT_THAT(pc.receive(1), ElementsAre(wire::PROBE));
  pc.rate(B57600);
  EXPECT_THAT(pc.receive(4), ElementsAre(0xE2, 13, 0, 1));
}

}  // namespace
