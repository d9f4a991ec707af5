// The program's receive path, whole: mfw_main on the simulated machine against the modem's download
// mode, with bytes of the input's choosing put on the line at moments of its choosing (after so many
// of the PC's bytes, or so long after the last one) and the modem's verdicts and erase time chosen by
// it too. The program carries a small image of the release's form here (the objects below take the
// place of the generated one), so that a whole download is a few hundred bytes and a run is quick.
//
// Holds for every input, whatever the modem says and when:
//   - the run ends with a code of the documented table, within the documented limits of time;
//   - exit 0 only when the modem's flash holds the firmware and a 20 came for each image after the
//     modem had taken it (bar the two bytes still in the PC's UART);
//   - an error report's code (24 to 29) only when that byte came from the modem.
//
// Input: 4 bytes of setting, then pairs (when, byte). `when` below 0x80 waits for that many more of
// the PC's bytes; from 0x80 on, (when - 0x80) eighths of a tick after the previous byte.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "control/main_sequence.h"
#include "image/firmware_image.h"
#include "image/image_record.h"
#include "modem/download_modem.h"
#include "modem/flash_file.h"
#include "modem/sim_modem.h"
#include "platform/sim/sim_machine.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/temp_folder.h"
#include "tools/imagegen/imagegen.h"

// ---- The small image ----------------------------------------------------------------------------

namespace {

using imagegen::Bytes;

// A stream of the release's form: its segment, data records, the start address, the end.
Bytes small_stream(uint16_t segment, size_t records, uint8_t seed) {
  Bytes stream;
  imagegen::append_record(stream, ImageRecord::EXTENDED_SEGMENT_ADDRESS, 0,
                          {static_cast<uint8_t>(segment >> 8), 0});
  for (size_t r = 0; r < records; ++r) {
    Bytes data(ImageRecord::MAX_DATA);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + 37 * r + 11 * i);
    imagegen::append_record(stream, ImageRecord::DATA_RECORD,
                            static_cast<uint16_t>(r * ImageRecord::MAX_DATA), data);
  }
  imagegen::append_record(stream, ImageRecord::START_SEGMENT_ADDRESS, 0,
                          {static_cast<uint8_t>(segment >> 8), 0, 0, 0});
  imagegen::append_record(stream, ImageRecord::END_OF_FILE, 0, {});
  return stream;
}

// Packed by the image tool as the build packs the real one: six near-equal blocks, cut anywhere.
struct SmallImage {
  imagegen::CarriedImage packed;
  std::array<Bytes, CODE_BLOCK_COUNT> blocks;
  FirmwareImage image{};

  SmallImage() {
    Bytes code = small_stream(0x8000, 8, 2);
    packed = imagegen::pack({small_stream(0xC000, 3, 1), code}, imagegen::near_equal_blocks(code.size()));
    size_t at = 0;
    for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) {
      const size_t length = packed.blocks[b];
      blocks[b].assign(packed.code.begin() + static_cast<long>(at),
                       packed.code.begin() + static_cast<long>(at + length));
      image.code.location[b] = blocks[b].data();
      image.code.length[b] = static_cast<uint16_t>(length);
      at += length;
    }
    image.loader = {packed.loader.data(), static_cast<uint16_t>(packed.loader.size())};
  }
};

const SmallImage& small_image() {
  static const SmallImage image;
  return image;
}

}  // namespace

const FirmwareImage CARRIED_IMAGE = small_image().image;
const uint16_t CARRIED_IMAGE_CRC = small_image().packed.expected_crc;
const bool CARRIED_IMAGE_GENERATED = true;

// ---- The modem and what the input makes it say ----------------------------------------------------

namespace {

constexpr size_t SETTINGS = 4;
constexpr size_t MAX_EVENTS = 256;
const char* const RATES[] = {"/b=9600", "/b=19200", "/b=38400", "/b=57600", "/b=115200"};
// The exit codes of the documented table that a run past the options and the image check can end with.
constexpr int RUN_CODES[] = {0, 13, 15, 16, 18, 24, 25, 26, 27, 28, 29, 31, 32};
// Ticks: the handshake with its probe drain, each erase report, the verdict, the reset pause, a hold
// by XOFF, the configuration script's start and its limit per piece.
constexpr uint64_t HANDSHAKE = 182, ERASE_REPORT = 5460, VERDICT = 273, RESET = 23, HOLD = 180;
constexpr uint64_t SCRIPT_START = 252, SCRIPT_PIECE = 180 + 18;
const char CONFIG[] = "ATZ\r\nAT&F\r\n";
constexpr uint64_t CONFIG_PIECES = 2;
constexpr uint16_t UART_BYTES = 2;  // THR and TSR: still sent at the way out

struct Event {
  bool by_time;
  uint8_t amount;
  uint8_t byte;
};

// The modem's download mode on the line, and the input's bytes put in among its own.
class FuzzModem final : public modem::SimModem {
 public:
  FuzzModem(sim::SimMachine& machine, const modem::Timings& timings, const modem::Faults& faults,
            modem::FlashMemory* flash, const Event* events, size_t count)
      : SimModem(machine, timings, faults, flash), events_(events), count_(count) {
    arm_event();
  }

  bool sent_byte(uint8_t byte) const { return sent_[byte]; }
  bool ok_after_image(size_t stage) const { return ok_after_image_[stage]; }

  void byte_from_pc(uint8_t byte, uint16_t divisor) override {
    SimModem::byte_from_pc(byte, divisor);
    if (next_ < count_ && !events_[next_].by_time && bytes_to_wait_ > 0 && --bytes_to_wait_ == 0) inject();
  }

 private:
  // Whatever reaches the PC: what a 20 may stand for, and which values came at all.
  uint8_t outgoing(uint8_t byte) override {
    const modem::DownloadModem& m = modem();
    if (byte == ST_DOWNLOAD_OK && m.mode() != modem::Mode::code) {
      const size_t stage = m.mode() == modem::Mode::download ? 0 : 1;
      const modem::TransferSummary& t = stage == 0 ? m.loader_transfer() : m.code_transfer();
      const size_t length =
          stage == 0 ? small_image().packed.loader.size() : small_image().packed.code.size();
      if (t.bytes + UART_BYTES >= length) ok_after_image_[stage] = true;
    }
    sent_[byte] = true;
    return byte;
  }

  void arm_event() {
    if (next_ >= count_) return;
    const Event& e = events_[next_];
    if (e.by_time) {
      machine().schedule(machine().now() + sim::tick_time(1) * e.amount / 8 + 1, [this] { inject(); });
    } else if (e.amount == 0) {
      inject();
    } else {
      bytes_to_wait_ = e.amount;
    }
  }

  void inject() {
    machine().send_to_pc(outgoing(events_[next_].byte), machine().pc_divisor());
    ++next_;
    arm_event();
  }

  const Event* events_;
  size_t count_;
  size_t next_ = 0;
  uint32_t bytes_to_wait_ = 0;
  std::array<bool, 256> sent_{};
  std::array<bool, 2> ok_after_image_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < SETTINGS) return 0;
  static const test_support::TempFolder with_config("mfw-fuzz-receive-cfg");
  static const test_support::TempFolder without_config("mfw-fuzz-receive");
  static const bool written = [] {
    std::ofstream(with_config.path() / "orv.cfg", std::ios::binary) << CONFIG;
    return true;
  }();
  (void)written;
  static const std::vector<uint8_t> firmware_flash = modem::flash_after_download(small_image().image);

  // Settings: rate, quiet or not, orv.cfg or not, a modem that says nothing of its own; each image's
  // verdict and its delay; the erase's length.
  const uint8_t s0 = data[0];
  const bool config = (s0 & 0x10) != 0;
  modem::Timings timings;
  timings.erase = (data[3] % 64) * sim::tick_time(1) / 4 + modem::MILLISECOND;
  timings.calculate_crc = modem::MILLISECOND;
  timings.restart = 20 * modem::MILLISECOND;
  timings.reset = 100 * modem::MILLISECOND;
  modem::Faults faults;
  faults.silent = (s0 & 0x20) != 0;
  if ((s0 & 0x40) != 0) faults.loader.verdict = data[1];
  if ((s0 & 0x80) != 0) faults.code.verdict = data[1];
  faults.code.verdict_delay = faults.loader.verdict_delay = (data[2] & 0x7F) * sim::tick_time(1) * 3;
  faults.code.verdict_missing = faults.loader.verdict_missing = (data[2] & 0x80) != 0 && data[1] == 0;

  static Event events[MAX_EVENTS];
  size_t count = 0;
  for (size_t at = SETTINGS; at + 1 < size && count < MAX_EVENTS; at += 2) {
    events[count++] = {data[at] >= 0x80, static_cast<uint8_t>(data[at] & 0x7F), data[at + 1]};
  }

  // Every wait of the program at its limit, one hold by XOFF for each byte put in, the line's time.
  const uint64_t limit_ticks = 2 * (HANDSHAKE + 2 * ERASE_REPORT + VERDICT + HOLD) + RESET +
                               (count + 2) * HOLD +
                               (config ? SCRIPT_START + CONFIG_PIECES * SCRIPT_PIECE : 0) + 10;

  program_reset();
  sim::SimMachine::Options options;
  options.folder = (config ? with_config : without_config).path().string();
  options.time_limit = sim::tick_time(limit_ticks);
  options.line_log_room = 1024;
  sim::SimMachine machine(options);
  static modem::FlashMemory flash;  // lent to each run's modem: no megabyte to allocate and erase
  FuzzModem modem(machine, timings, faults, &flash, events, count);
  const char* argv[] = {"mfw", RATES[(s0 & 7) % 5], (s0 & 8) != 0 ? "/q" : "/p"};
  int code = -1;
  try {
    code = machine.run([&] { return mfw_main(3, argv); });
  } catch (const sim::TimeLimitReached&) {
    fuzz::check(false, "the run ends within the limits of its waits");
  }

  fuzz::check(std::find(std::begin(RUN_CODES), std::end(RUN_CODES), code) != std::end(RUN_CODES),
              "the exit code is one of the documented table's");
  if (code == 0) {
    fuzz::check(modem.ok_after_image(0) && modem.ok_after_image(1),
                "success only after a 20 for each whole image");
    fuzz::check(std::equal(firmware_flash.begin(), firmware_flash.end(), modem.modem().flash()),
                "success only with the firmware in the modem's flash");
  }
  if (code >= 24 && code <= 29)
    fuzz::check(modem.sent_byte(static_cast<uint8_t>(code)), "a report's code only from its byte");
  // For writing seeds: how each run ended.
  static const bool tell = std::getenv("MFW_FUZZ_TELL") != nullptr;
  if (tell)
    std::fprintf(stderr, "exit %d after %llu ticks\n", code,
                 static_cast<unsigned long long>(machine.ticks()));
  program_reset();
  return 0;
}
