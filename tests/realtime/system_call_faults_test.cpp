// The POSIX serial line over a faked table of system calls, under the real-time machine on a virtual
// clock: an error code, a read of nothing or a short write at a call of the line, and what the user
// gets of it (the line told once on standard error, the exit code of the whole program). The faked
// calls reach the fake ends' device model, so the run is the same on every machine and takes no
// wall-clock time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "control/main_sequence.h"
#include "fake_ends.h"
#include "platform/posix/console.h"
#include "platform/posix/files.h"
#include "platform/posix/serial_line.h"
#include "platform/posix/system_calls.h"
#include "platform/realtime/realtime_machine.h"

namespace {

using realtime::Nanoseconds;

constexpr Nanoseconds MS = 1000000;
constexpr Nanoseconds CHARACTER = 10 * 1000000000ull / 115200;  // 8N1 at 115200 bit/s
constexpr int FAKED_FD = 1000;
const std::string DEVICE = "/dev/faked";
// What the program sends a modem that never answers: the wake-up sequence, then the rate probe.
const std::vector<uint8_t> SENT = {0xAA, 0x55, 0xAA, 0x55, 0xA5, 0x5A, 0xA5, 0x5A, 0xC3, 0x3C, 0x96};

enum class Call { read, write, tcsetattr };

// From `from` on and after `skip` calls of one kind, the next `times` calls return `result` with
// `error` in errno; a write that returns a count takes that many of the bytes it was given.
struct Injection {
  Call call = Call::read;
  Nanoseconds from = 0;
  int skip = 0;
  ssize_t result = -1;
  int error = 0;
  int times = 1 << 30;
};

// What the faked calls reach: the fake ends' clock and device model, and what is injected.
struct Faked {
  fake::Ends* ends = nullptr;
  std::vector<Injection> injections;

  Injection* due(Call call) {
    for (Injection& i : injections) {
      if (i.call == call && i.times > 0 && (ends == nullptr || ends->clock >= i.from)) return &i;
    }
    return nullptr;
  }
  // The injected result of a call, or false when the call goes on as the device model says.
  bool take(Call call, ssize_t* result) {
    Injection* i = due(call);
    if (i == nullptr) return false;
    if (i->skip > 0) {
      --i->skip;
      return false;
    }
    --i->times;
    *result = i->result;
    errno = i->error;
    return true;
  }
};
Faked faked;

// The device model as a non-blocking descriptor: nothing to read is EAGAIN, a far end gone is EIO.
ssize_t from_model(long n) {
  if (n > 0) return n;
  errno = n == 0 ? EAGAIN : EIO;
  return -1;
}

ssize_t faked_read(int, void* bytes, size_t count) {
  ssize_t result = 0;
  if (faked.take(Call::read, &result)) {
    if (result > 0) std::memset(bytes, 'k', std::min(count, static_cast<size_t>(result)));
    return result;
  }
  return from_model(faked.ends->device.read(static_cast<uint8_t*>(bytes), count));
}

ssize_t faked_write(int, const void* bytes, size_t count) {
  ssize_t result = 0;
  if (faked.take(Call::write, &result)) {
    if (result <= 0) return result;
    count = std::min(count, static_cast<size_t>(result));
  }
  return from_model(faked.ends->device.write(static_cast<const uint8_t*>(bytes), count));
}

int faked_tcsetattr(int, int, const termios*) {
  ssize_t result = 0;
  return faked.take(Call::tcsetattr, &result) ? static_cast<int>(result) : 0;
}

int faked_open(const char*, int, mode_t) { return FAKED_FD; }
int faked_succeeds(int) { return 0; }
int faked_isatty(int) { return 1; }
int faked_ioctl(int, unsigned long request, void* argument) {
  if (request == TIOCOUTQ || request == TIOCGEXCL) *static_cast<int*>(argument) = 0;
  return 0;
}
int faked_fcntl(int, int, int) { return 0; }
int faked_fstat(int, struct stat* st) {
  *st = {};
  st->st_mode = S_IFCHR | 0600;
  return 0;
}
int faked_flock(int, int) { return 0; }
int faked_tcgetattr(int, termios* modes) {
  *modes = {};
  return 0;
}
int faked_tcflush(int, int) { return 0; }

const host::SystemCalls FAKED_CALLS = {
    faked_open,  faked_succeeds, faked_read,  faked_write,     faked_ioctl,     faked_fcntl,
    faked_fstat, faked_isatty,   faked_flock, faked_tcgetattr, faked_tcsetattr, faked_tcflush,
};

// A pseudo-terminal, as the table's device presents itself.
host::LineKind pseudo_terminal(const struct stat&) { return host::LineKind::pseudo_terminal; }
const host::DeviceSystem FAKED_SYSTEM = {pseudo_terminal};

// The POSIX line with the one device there is.
class Line final : public host::SerialLine {
 public:
  Line() : SerialLine(FAKED_SYSTEM, "") {}
  realtime::LineLook look(uint16_t) override {
    realtime::LineLook look;
    look.simulator = true;  // nothing more to say of it before the open
    return look;
  }
  realtime::LineReason open(uint16_t) override {
    const int error = open_device(DEVICE);
    if (error == 0) return {};
    return realtime::LineReason{realtime::LineCause::other, DEVICE, true, std::strerror(error), {}};
  }
};

struct Case {
  const char* name;
  std::vector<Injection> injections;
  std::string told;  // standard error, exactly
  int code;          // the whole program's exit code
  // The far end gets every byte once: no error that passes may lose or repeat one.
  bool all_bytes;
};

const std::string HUNG_UP = "mfw: serial device " + DEVICE + " hung up\n";

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const Case CASES[] = {
    {"clean", {}, "", 15, true},
    {"read_eio", {{.call = Call::read, .from = 20 * MS, .error = EIO}}, HUNG_UP, 15, false},
    {"read_nothing", {{.call = Call::read, .from = 20 * MS, .result = 0}}, HUNG_UP, 15, false},
    {"read_eagain", {{.call = Call::read, .from = 20 * MS, .error = EAGAIN, .times = 50}}, "", 15, true},
    {"read_eintr", {{.call = Call::read, .from = 20 * MS, .error = EINTR, .times = 50}}, "", 15, true},
    {"read_other_error",
     {{.call = Call::read, .from = 20 * MS, .error = EPROTO}},
     "mfw: serial device " + DEVICE + " read error: " + std::strerror(EPROTO) + "\n",
     15,
     false},
    {"write_eio", {{.call = Call::write, .from = 0, .error = EIO}}, HUNG_UP, 15, false},
    {"write_eagain", {{.call = Call::write, .from = 0, .error = EAGAIN, .times = 5}}, "", 15, true},
    {"write_eintr", {{.call = Call::write, .from = 0, .error = EINTR, .times = 5}}, "", 15, true},
    {"short_writes", {{.call = Call::write, .from = 0, .result = 1}}, "", 15, true},
    {"write_other_error",
     {{.call = Call::write, .from = 0, .error = ENOSPC}},
     "mfw: serial device " + DEVICE + " write error: " + std::strerror(ENOSPC) + "\n",
     15,
     false},
    // The open's raw mode refused: the open fails with the system's reason, and the run goes on with
    // nothing on the line.
    {"modes_refused_at_the_open",
     {{.call = Call::tcsetattr, .error = EIO}},
     "mfw: cannot use serial device " + DEVICE + ": " + std::strerror(EIO) + "\n",
     15,
     false},
    // A rate the device refuses later: it keeps its own, and that is nothing to tell.
    {"rate_refused", {{.call = Call::tcsetattr, .skip = 1, .error = EIO}}, "", 15, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SystemCallFaults : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { host::system_calls = FAKED_CALLS; }
  void TearDown() override {
    host::restore_system_calls();
    faked = Faked{};
    program_reset();
  }
};

// The whole program against a silent modem, with the fault at the line: it ends with 15 when the
// handshake's time is up, or sooner once the device has gone; the user is told of the device once.
TEST_P(SystemCallFaults, AreToldOnceAndTheProgramEndsWithItsCode) {
  const Case& c = GetParam();
  line_model::Setup setup;
  setup.kind = line_model::Kind::pty;
  setup.character = CHARACTER;
  fake::Ends ends(setup);
  Line line;
  faked.ends = &ends;
  faked.injections = c.injections;
  for (const Injection& i : c.injections) {
    // From then on the wait finds the device ready to read, as poll() does one that failed.
    if (i.call == Call::read) ends.faults.push_back({.from = i.from, .times = 1 << 30});
  }
  int code = -1;
  {
    realtime::RealtimeMachine::Options options;
    options.generated_image = false;
    realtime::RealtimeMachine machine({ends, line, ends.fake_console(), ends.fake_console(), ends}, options);
    program_reset();
    const char* argv[] = {"mfw", "/q", "/p", "/b=115200"};
    code = mfw_main(4, argv);
  }
  ends.device.advance(ends.clock + 1000 * MS);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(ends.fake_console().err, c.told);
  if (c.all_bytes) {
    EXPECT_EQ(ends.device.bytes(), SENT);
  }
}

INSTANTIATE_TEST_SUITE_P(Line, SystemCallFaults, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Standard input and the program's files go through the same table: a read that may be tried again
// loses nothing, and only the input's end or its failure ends the keys.
struct InputCase {
  const char* name;
  std::vector<Injection> injections;
  size_t keys;  // keys read by the one read_keys call
  bool ended;
  long file;  // what the one file_read call gives
};

TEST(InputOverTheTable, OnlyItsEndOrAFailureEndsIt) {
  const InputCase cases[] = {
      {"keys", {{.result = 3}}, 3, false, 3},
      {"end", {{.result = 0}}, 0, true, 0},
      {"eagain", {{.error = EAGAIN, .times = 1}, {.result = 2}}, 0, false, -1},
      {"eintr", {{.error = EINTR, .times = 1}, {.result = 2}}, 0, false, 2},
      {"eio", {{.error = EIO}}, 0, true, -1},
  };
  host::SystemCalls calls = FAKED_CALLS;
  calls.isatty = [](int) { return 0; };
  host::system_calls = calls;
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t bytes[8] = {};
    faked = Faked{};
    faked.injections = c.injections;
    host::Console console({FAKED_FD, -1, ""});
    bool ended = false;
    EXPECT_EQ(console.read_keys(bytes, sizeof bytes, &ended), c.keys);
    EXPECT_EQ(ended, c.ended);
    faked.injections = c.injections;
    host::Files files;
    EXPECT_EQ(files.file_read(FAKED_FD, bytes, sizeof bytes), c.file);
  }
  host::restore_system_calls();
  faked = Faked{};
}

}  // namespace
