// orv.cfg through the text-file reader and the script sender, against a scripted modem in virtual
// time. The first byte of the input picks how the modem answers; the rest is the file. A modem that
// answers in time gets exactly the file's pieces, each ended by one carriage return, and everything
// it sends back is shown but XON and XOFF; one that holds the line with XOFF for good ends the script
// within its limits. A NUL ends what its piece sends. A file with too much text, or too many bytes
// with its carriage returns, is sent not at all.
#include <fstream>
#include <string>

#include "control/main_sequence.h"
#include "control/options.h"
#include "platform/sim/sim_machine.h"
#include "protocol/config_script.h"
#include "serial/port.h"
#include "serial/queues.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/temp_folder.h"

namespace {

enum class Answer : uint8_t {
  silent,
  ok,             // "\r\nOK\r\n" after each carriage return
  ok_paused,      // the same, with an XOFF and an XON inside it
  held_for_good,  // XOFF at the first carriage return, never an XON
};

const std::string HEADER = "\nWAITING FOR MODEM TO RESET...\nNow running configuration file...\n\n";
const std::string OK_REPLY = "\r\nOK\r\n";
const std::string PAUSED_REPLY = "\r\n\x13OK\x11\r\n";
constexpr char CTRL_Z = 0x1A;
constexpr size_t PIECE_MAX = 79;

constexpr size_t TEXT_LIMIT = 4096;  // more text than this is no file of modem commands
constexpr size_t BYTE_LIMIT = 8192;  // nor more bytes as stored, carriage returns included

// The file read in DOS text mode: carriage returns dropped, Ctrl-Z ends it.
std::string text_of(const std::string& file) {
  std::string text;
  for (char c : file) {
    if (c == CTRL_Z) break;
    if (c != '\r') text.push_back(c);
  }
  return text;
}

bool is_command_file(const std::string& file, const std::string& text) {
  return text.size() <= TEXT_LIMIT && file.substr(0, file.find(CTRL_Z)).size() <= BYTE_LIMIT;
}

// What the modem should receive: the text cut after each newline and after 79 characters, each
// piece ended by one carriage return in place of its newline (added when it has none); a piece
// with a NUL sends what comes before it, and nothing when that is nothing.
std::string expected_pieces(const std::string& text, size_t* pieces) {
  std::string sent;
  *pieces = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = at;
    while (end < text.size() && end - at < PIECE_MAX && text[end] != '\n') ++end;
    if (end < text.size() && end - at < PIECE_MAX) ++end;  // the newline belongs to the piece
    std::string piece = text.substr(at, end - at);
    at = end;
    ++*pieces;
    const size_t nul = piece.find('\0');
    if (nul != std::string::npos) {
      piece.erase(nul);
      if (piece.empty()) continue;
    } else if (piece.back() == '\n') {
      piece.pop_back();
    }
    sent += piece + '\r';
  }
  return sent;
}

struct ScriptedModem final : sim::LinePeer {
  ScriptedModem(sim::SimMachine& machine, Answer answer, uint8_t delay_ticks)
      : machine_(machine), answer_(answer), delay_ticks_(delay_ticks) {
    machine_.attach_peer(this);
  }
  ~ScriptedModem() override { machine_.attach_peer(nullptr); }

  void byte_from_pc(uint8_t byte, uint16_t) override {
    got.push_back(static_cast<char>(byte));
    if (byte != '\r') return;
    const std::string reply = answer_ == Answer::ok          ? OK_REPLY
                              : answer_ == Answer::ok_paused ? PAUSED_REPLY
                                                             : "";
    if (answer_ == Answer::held_for_good) machine_.send_to_pc(XOFF);
    if (reply.empty()) return;
    machine_.schedule(sim::tick_time(machine_.ticks() + delay_ticks_), [this, reply] {
      for (char c : reply) machine_.send_to_pc(static_cast<uint8_t>(c));
    });
  }

  std::string got;

 private:
  sim::SimMachine& machine_;
  Answer answer_;
  uint8_t delay_ticks_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto answer = static_cast<Answer>(data[0] & 3);
  // Up to 7 ticks: always inside the 9 ticks of silence that end the replies to a piece.
  const auto delay_ticks = static_cast<uint8_t>((data[0] >> 2) & 7);
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);

  static test_support::TempFolder folder("mfw-fuzz-config");
  std::ofstream(folder.path() / "orv.cfg", std::ios::binary | std::ios::trunc) << file;

  program_reset();
  sim::SimMachine::Options options;
  options.folder = folder.path().string();
  options.time_limit = 24 * 3600 * sim::NS_PER_SECOND;
  options.line_log_room = 4096;  // the file is at most 2 KB
  sim::SimMachine machine(options);
  ScriptedModem modem(machine, answer, delay_ticks);
  machine.run([] {
    serial_open();
    xon_xoff_enabled = 1;  // as the code phase leaves it
    run_config_script();
    serial_close();
    return 0;
  });

  size_t pieces = 0;
  const std::string text = text_of(file);
  const std::string expected = expected_pieces(text, &pieces);
  if (!is_command_file(file, text)) {
    fuzz::check(modem.got.empty() && machine.out().empty(), "no command file: nothing sent or shown");
    fuzz::check(!machine.err().empty(), "no command file: told on standard error");
  } else if (answer == Answer::held_for_good) {
    fuzz::check(expected.compare(0, modem.got.size(), modem.got) == 0,
                "what went out is the start of the pieces");
    fuzz::check(machine.out() == HEADER, "nothing is shown while the line is held");
  } else {
    fuzz::check(modem.got == expected, "the modem gets every piece ended by one carriage return");
    std::string shown = HEADER;
    if (answer != Answer::silent) {
      for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == '\r') shown += OK_REPLY;
      }
    }
    fuzz::check(machine.out() == shown, "every reply is shown but XON and XOFF");
  }
  program_reset();
  return 0;
}
