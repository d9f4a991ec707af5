#include "protocol/config_script.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

const std::string HEADER = "\nWAITING FOR MODEM TO RESET...\nNow running configuration file...\n\n";

// A modem fresh from its new code: after each carriage return it answers with `reply`.
// It notes the timer tick in which each byte came, and can hold the line with XOFF after some lines.
struct CommandPeer : sim::LinePeer {
  std::string reply;
  std::string got;
  std::vector<uint64_t> got_tick;  // for each byte of `got`
  size_t xoff_after_lines = 0;     // 0: never
  explicit CommandPeer(sim::SimMachine& machine) : m_(machine) { m_.attach_peer(this); }
  ~CommandPeer() override { m_.attach_peer(nullptr); }
  void byte_from_pc(uint8_t byte, uint16_t) override {
    got.push_back(static_cast<char>(byte));
    got_tick.push_back(m_.ticks());
    if (byte == 13) {
      for (char c : reply) m_.send_to_pc(static_cast<uint8_t>(c));
      if (++lines_ == xoff_after_lines) m_.send_to_pc(XOFF);
    }
  }
  // The tick in which the byte at `index` of `got` came.
  uint64_t tick_of(size_t index) const { return got_tick.at(index); }

 private:
  sim::SimMachine& m_;
  size_t lines_ = 0;
};

struct ConfigScript : ProtocolFixture {
  std::filesystem::path folder;

  void SetUp() override {
    folder = test_support::make_temp_folder("mfw_config");
    restart(2, folder.string());
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  void write_file(const std::string& content) {
    std::ofstream(folder / "orv.cfg", std::ios::binary) << content;
  }
  // The script as the main sequence runs it: after the code phase, with flow control on.
  uint64_t run_script() {
    uint64_t ticks = 0;
    on_link([&] {
      xon_xoff_enabled = 1;
      const uint64_t t0 = m().ticks();
      run_config_script();
      ticks = m().ticks() - t0;
    });
    return ticks;
  }
};

struct ScriptCase {
  const char* name;
  std::string file;
  std::string reply;
  std::string at_modem;  // every byte the modem received
  std::string shown;     // after the header
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ConfigScriptCases : public ConfigScript, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ConfigScriptCases, SendsEachPieceEndedByACarriageReturnAndShowsTheReplies) {
  const ScriptCase& c = GetParam();
  write_file(c.file);
  CommandPeer peer(m());
  peer.reply = c.reply;
  run_script();
  EXPECT_EQ(peer.got, c.at_modem);
  EXPECT_EQ(m().out(), HEADER + c.shown);
}

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// 4096 characters of text: 64 lines of 63 characters and a newline.
const std::string LIMIT_LINE = "AT" + std::string(61, 'I');
const std::string AT_THE_LIMIT = repeated(LIMIT_LINE + "\n", 64);
const std::string AT_THE_LIMIT_CRLF = repeated(LIMIT_LINE + "\r\n", 64);
const std::string AT_THE_LIMIT_SENT = repeated(LIMIT_LINE + "\r", 64);

const std::string LONG_LINE = [] {
  std::string line;
  for (int i = 0; i < 100; ++i) line.push_back(static_cast<char>('A' + i % 26));
  return line;
}();

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigScriptCases,
    ::testing::Values(
        ScriptCase{"CrLfLine", "ATZ\r\n", "", "ATZ\r", ""}, ScriptCase{"EmptyLine", "\r\n", "", "\r", ""},
        ScriptCase{"LastLineWithoutLineEnd", "ATE0\nATZ", "", "ATE0\rATZ\r", ""},
        ScriptCase{"LongLineInTwoPiecesLosingNothing", LONG_LINE + "\n", "",
                   LONG_LINE.substr(0, 79) + "\r" + LONG_LINE.substr(79) + "\r", ""},
        ScriptCase{"CarriageReturnInsideALine", "AT\rZ\r\n", "", "ATZ\r", ""},
        // A NUL ends what a piece sends: a line that begins with one sends nothing, the rest go.
        ScriptCase{"LineBeginningWithANul", std::string("AT\n\0ATH\nATI\n", 12), "", "AT\rATI\r", ""},
        ScriptCase{"NulInsideTheLastLine", std::string("AT\nAT\0I", 7), "", "AT\rAT\r", ""},
        ScriptCase{"Utf16Text", std::string("A\0T\0\r\0\n\0", 8), "", "A\r", ""},
        // Carriage returns are not counted, nor anything after a Ctrl-Z.
        ScriptCase{"AtTheLimit", AT_THE_LIMIT_CRLF + std::string("\x1A\0", 2), "", AT_THE_LIMIT_SENT, ""},
        ScriptCase{"AtTheByteLimit", std::string(8188, '\r') + "ATZ\n", "", "ATZ\r", ""},
        ScriptCase{"RepliesShownAsReceived", "AT\nATI\n", std::string("\r\n\aOK\0\x1b\r\n", 8), "AT\rATI\r",
                   std::string("\r\n\aOK\0\x1b\r\n", 8) + std::string("\r\n\aOK\0\x1b\r\n", 8)},
        ScriptCase{"FlowControlInRepliesNotShown", "AT\nATI\n", "\x13O\x11K\r\n", "AT\rATI\r",
                   "OK\r\nOK\r\n"}),
    [](const ::testing::TestParamInfo<ScriptCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A file with more text than a few lines of commands is no command file: one line on standard
// error, and then nothing at all, as without the file, at once. Carriage returns count as bytes.
TEST_F(ConfigScript, AFileThatHoldsNoCommandsIsToldAndLeftAlone) {
  const std::string too_many_characters =
      "mfw: orv.cfg is over 4096 characters: no file of modem commands, not sent\n";
  const std::string too_many_bytes = "mfw: orv.cfg is over 8192 bytes: no file of modem commands, not sent\n";
  const struct {
    const char* name;
    std::string file;
    const std::string& told;
  } cases[] = {
      {"one character past the limit", AT_THE_LIMIT + "Z", too_many_characters},
      {"a megabyte of commands", repeated("ATZ\n", 250000), too_many_characters},
      {"zero-filled", std::string(1 << 20, '\0'), too_many_characters},
      {"one byte past the limit, carriage returns", std::string(8189, '\r') + "ATZ\n", too_many_bytes},
      {"a megabyte of carriage returns", std::string(1 << 20, '\r'), too_many_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart(2, folder.string());
    write_file(c.file);
    CommandPeer peer(m());
    EXPECT_EQ(run_script(), 0u);
    EXPECT_EQ(m().out(), "");
    EXPECT_EQ(m().err(), c.told);
    EXPECT_EQ(peer.got, "");
  }
}

TEST_F(ConfigScript, WithoutTheFileDoesNothing) {
  CommandPeer peer(m());
  EXPECT_EQ(run_script(), 0u);
  EXPECT_EQ(m().out(), "");
  EXPECT_EQ(peer.got, "");
}

TEST_F(ConfigScript, APieceHeldBackByXoffEndsTheScriptWhenTheLimitRunsOut) {
  write_file("AT&F&C1&D2S0=0S7=60E0\nATI\n");
  CommandPeer peer(m());
  m().schedule(sim::tick_time(10), [&] { m().send_to_pc(XOFF); });
  const uint64_t ticks = run_script();
  EXPECT_EQ(peer.got, "");  // held from the first byte on
  EXPECT_EQ(m().out(), HEADER);
  // The start's 252 ticks were never renewed: no piece got through.
  EXPECT_EQ(ticks, 252u);
}

// Every limit of the script counts whole ticks from the tick in which it was set, and each is pinned
// here to the tick: the modem's restart (72), the silence after a piece with no reply (9) and after
// a reply byte (18), the limit per piece (180).
TEST_F(ConfigScript, EachPieceWaitsForItsSilenceToTheTick) {
  write_file("AT\nATI\nATZ\n");
  CommandPeer peer(m());
  run_script();
  ASSERT_EQ(peer.got, "AT\rATI\rATZ\r");
  EXPECT_EQ(peer.tick_of(0), 72u);                  // the restart pause from the script's start
  EXPECT_EQ(peer.tick_of(3), peer.tick_of(2) + 9);  // no reply: 9 ticks of silence
  EXPECT_EQ(peer.tick_of(7), peer.tick_of(6) + 9);
}

TEST_F(ConfigScript, AReplyByteMakesTheNextPieceWait18TicksFromIt) {
  write_file("AT\nATI\n");
  CommandPeer peer(m());
  peer.reply = "0";  // one byte, at once after each carriage return
  run_script();
  ASSERT_EQ(peer.got, "AT\rATI\r");
  // The reply comes in the tick of the carriage return: the next piece goes 18 ticks after it.
  EXPECT_EQ(peer.tick_of(3), peer.tick_of(2) + 18);
  EXPECT_EQ(m().out(), HEADER + "00");
}

// A reply byte that reaches the PC in the tick that ends the 9 ticks of silence after a piece, against
// one a tick earlier: the silence is looked at before the queue, so the byte on the tick is left for
// the next piece's replies (shown all the same) and the next piece goes at once; a tick earlier it is
// a reply to this piece, and the next waits 18 ticks from it.
TEST_F(ConfigScript, AReplyOnTheTickTheSilenceEndsWaitsForTheNextPiece) {
  struct LateReplyPeer : sim::LinePeer {
    std::string got;
    std::vector<uint64_t> got_tick;
    uint64_t reply_tick = 9;  // after the first carriage return's tick, arriving with that tick
    explicit LateReplyPeer(sim::SimMachine& machine) : m_(machine) { m_.attach_peer(this); }
    ~LateReplyPeer() override { m_.attach_peer(nullptr); }
    void byte_from_pc(uint8_t byte, uint16_t) override {
      got.push_back(static_cast<char>(byte));
      got_tick.push_back(m_.ticks());
      if (byte == 13 && got.size() == 3) {
        m_.schedule(sim::tick_time(m_.ticks() + reply_tick) - character_time(m_.pc_divisor()),
                    [this] { m_.send_to_pc('K'); });
      }
    }
    sim::SimMachine& m_;
  };
  const struct {
    uint64_t reply_tick;
    uint64_t next_piece_after;  // ticks from the first carriage return
  } cases[] = {{9, 9}, {8, 8 + 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE("reply with tick " + std::to_string(c.reply_tick));
    restart(2, folder.string());
    write_file("AT\nATI\n");
    LateReplyPeer peer(m());
    peer.reply_tick = c.reply_tick;
    run_script();
    ASSERT_EQ(peer.got, "AT\rATI\r");
    EXPECT_EQ(peer.got_tick.at(3), peer.got_tick.at(2) + c.next_piece_after);
    EXPECT_EQ(m().out(), HEADER + "K");
  }
}

TEST_F(ConfigScript, AModemThatNeverAnswersGetsALongFileWhole) {
  std::string file, expected;
  for (int i = 0; i < 60; ++i) {
    file += "ATS" + std::to_string(i) + "=1\r\n";
    expected += "ATS" + std::to_string(i) + "=1\r";
  }
  write_file(file);
  CommandPeer peer(m());
  run_script();
  EXPECT_EQ(peer.got, expected);
  EXPECT_EQ(m().out(), HEADER);
}

TEST_F(ConfigScript, APieceHeldAfterAnAnsweredOneEndsTheScript180TicksAfterThatOneEnded) {
  // The second piece is long enough to back the queue up behind the XOFF.
  write_file("AT\nAT&F&C1&D2S0=0\nATZ\n");
  CommandPeer peer(m());
  peer.xoff_after_lines = 1;
  const uint64_t ticks = run_script();
  EXPECT_EQ(peer.got, "AT\r");
  // The first piece ended 9 silent ticks after its carriage return; the second had 180 from then.
  EXPECT_EQ(ticks, peer.tick_of(2) + 9 + 180);
}

TEST_F(ConfigScript, AModemThatKeepsTalkingRenewsTheLimitAndTheNextPieceWaitsForItsSilence) {
  write_file("AT\nATI\n");
  CommandPeer peer(m());
  // Replies to the first piece, sent at tick 72: a byte every 15 ticks from tick 77 to tick 362,
  // well beyond the start's 252 ticks and any single 180.
  for (int i = 0; i < 20; ++i) {
    m().schedule(sim::tick_time(77 + 15 * i), [&] {
      if (peer.got.size() == 3) m().send_to_pc('.');
    });
  }
  run_script();
  EXPECT_EQ(peer.got, "AT\rATI\r");
  EXPECT_EQ(m().out(), HEADER + std::string(20, '.'));
}

}  // namespace
