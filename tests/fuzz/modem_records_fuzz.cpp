// The modem's record parser: a loader stream of any bytes, sent after a sound stage-2 handshake. The
// flash must hold exactly what the stream's good records say, up to the first bad checksum or the end
// of file record, and the parser must count those records.
#include <algorithm>
#include <cstring>
#include <vector>

#include "image/image_record.h"
#include "modem/download_modem.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/wire_bytes.h"

namespace {

constexpr uint16_t USER_DIVISOR = 1;
constexpr modem::Nanoseconds BYTE_TIME = 87 * 1000;  // about one character at 115200 bit/s

// The flash a loader that trusts only checksums would leave, and how many records it took.
struct Expected {
  std::vector<uint8_t> flash = std::vector<uint8_t>(modem::FLASH_SIZE, modem::ERASED);
  uint32_t records = 0;
  bool end_of_file = false;
};

// Into one buffer for every input: a fresh megabyte each time would take most of the time.
const Expected& expected_after(const uint8_t* data, size_t size) {
  static Expected e;
  std::fill(e.flash.begin(), e.flash.end(), modem::ERASED);
  e.records = 0;
  e.end_of_file = false;
  uint16_t segment = 0;
  for (size_t at = 0; at + ImageRecord::OVERHEAD <= size;) {
    const uint8_t length = data[at];
    const size_t record_size = length + ImageRecord::OVERHEAD;
    if (at + record_size > size) break;
    uint8_t sum = 0;
    for (size_t i = 0; i < record_size; ++i) sum = static_cast<uint8_t>(sum + data[at + i]);
    if (sum != 0) break;
    const uint16_t address = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
    const uint8_t type = data[at + 3];
    const uint8_t* payload = data + at + 4;
    at += record_size;
    ++e.records;
    if (type == ImageRecord::DATA_RECORD) {
      for (uint16_t i = 0; i < length; ++i) {
        const uint32_t physical = (static_cast<uint32_t>(segment) << 4) + static_cast<uint16_t>(address + i);
        e.flash[physical & (modem::FLASH_SIZE - 1)] = payload[i];
      }
    } else if (type == ImageRecord::EXTENDED_SEGMENT_ADDRESS && length == 2) {
      segment = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
    } else if (type == ImageRecord::END_OF_FILE) {
      e.end_of_file = true;
      break;
    }
  }
  return e;
}

void drain(modem::DownloadModem& m) {
  while (m.has_output()) m.take_output();
}

void trace(void*, const char* event, uint32_t) {
  fuzz::check(std::strcmp(event, "outbox full, byte dropped") != 0, "the modem's outbox never overflows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  modem::DownloadModem m;
  m.set_trace(trace, nullptr);
  modem::Nanoseconds now = 0;
  auto from_pc = [&](uint8_t byte, uint16_t divisor) {
    m.byte_from_pc(byte, divisor, now);
    now += BYTE_TIME;
    drain(m);
  };
  m.pc_divisor_changed(USER_DIVISOR, now);
  for (uint8_t b : wire::WAKEUP) from_pc(b, USER_DIVISOR);
  m.pc_divisor_changed(wire::PROBE_SENT_DIVISOR, now);
  from_pc(wire::PROBE, wire::PROBE_SENT_DIVISOR);
  m.pc_divisor_changed(wire::PROBE_READ_DIVISOR, now);
  m.pc_divisor_changed(USER_DIVISOR, now);
  from_pc(wire::LOADER_STAGE, USER_DIVISOR);
  for (uint8_t b : wire::LOADER_CONFIRMATION) from_pc(b, USER_DIVISOR);
  now += 10 * modem::Timings{}.erase;
  m.advance(now);
  drain(m);
  fuzz::check(m.state() == modem::State::receiving, "the handshake brings the modem to the transfer");

  for (size_t i = 0; i < size; ++i) from_pc(data[i], USER_DIVISOR);
  const modem::TransferSummary summary = m.loader_transfer();
  m.advance(now + 100 * modem::Timings{}.erase);
  drain(m);

  const Expected& e = expected_after(data, size);
  fuzz::check(summary.records == e.records, "the parser counts the good records");
  fuzz::check(summary.end_of_file == e.end_of_file, "the parser sees the end of file record");
  fuzz::check(std::memcmp(m.flash(), e.flash.data(), modem::FLASH_SIZE) == 0,
              "the flash holds what the good records say");
  return 0;
}
