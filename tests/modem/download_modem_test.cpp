// The download mode alone, driven by a scripted PC and a fake clock.
#include "modem/download_modem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "image/firmware_image.h"
#include "modem/flash_file.h"
#include "modem_test_support.h"
#include "tests/support/wire_bytes.h"

namespace modem {

// Needed for ElementsAre to compare the Sent values the modem produced: byte and divisor must both
// match.
bool operator==(const Sent& a, const Sent& b) { return a.byte == b.byte && a.divisor == b.divisor; }
// Prints a Sent as its byte in hex followed by "@" and the divisor, so a failed match shows both.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "0x" << std::hex << int{s.byte} << "@" << std::dec << s.divisor;
}

namespace {

using modem_test::Bytes;
using modem_test::end_record;
using modem_test::join;
using modem_test::record;
using modem_test::segment_record;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The wake-up sequence as a Bytes value, so it can be sent like any other bytes.
const Bytes WAKEUP(std::begin(wire::WAKEUP), std::end(wire::WAKEUP));
// The stage byte followed by the two confirmation bytes that belong to that stage.
const Bytes STAGE_2_CONFIRMED = {wire::LOADER_STAGE, wire::LOADER_CONFIRMATION[0],
                                 wire::LOADER_CONFIRMATION[1]};
const Bytes STAGE_4_CONFIRMED = {wire::CODE_STAGE, wire::CODE_CONFIRMATION[0], wire::CODE_CONFIRMATION[1]};
constexpr Nanoseconds SECOND = 1000 * MILLISECOND;
constexpr uint16_t USER = 2;  // 57600 bit/s, mfw's default

// Fixed timings for these tests; every wait below is measured against these values.
Timings quick() {
  Timings t;
  t.erase = 1500 * MILLISECOND;
  t.calculate_crc = 300 * MILLISECOND;
  t.restart = 200 * MILLISECOND;
  t.reset = 1000 * MILLISECOND;
  return t;
}

// The PC's end of the line: what it sends goes in at its current divisor and the fake clock's now;
// what the modem sends collects in `heard`.
struct Pc {
  // Tells the modem the PC's starting divisor at time 0, before any byte is sent.
  explicit Pc(Faults faults = {}, Timings timings = quick()) : modem(timings, faults) {
    modem.pc_divisor_changed(divisor, now);
  }

  // Moves everything the modem has ready into `heard`.
  void collect() {
    while (modem.has_output()) heard.push_back(modem.take_output());
  }
  // Output collects after a rate change too, because the modem may hold a reply until the PC
  // listens at the right divisor.
  void rate(uint16_t d) {
    divisor = d;
    modem.pc_divisor_changed(d, now);
    collect();
  }
  // Every byte goes in at the current divisor and the same `now`; the clock moves only in wait().
  void send(const Bytes& bytes) {
    for (uint8_t b : bytes) modem.byte_from_pc(b, divisor, now);
    collect();
  }
  // Moves the fake clock forward, lets the modem act on whatever fell due by then, and collects
  // what it sent.
  void wait(Nanoseconds time) {
    now += time;
    modem.advance(now);
    collect();
  }
  // Returns what was heard since the last take and starts `heard` again empty.
  std::vector<Sent> take() { return std::exchange(heard, {}); }
  Bytes take_bytes() {
    Bytes bytes;
    for (const Sent& s : take()) bytes.push_back(s.byte);
    return bytes;
  }

  // A sound PC's handshake up to the identity bytes, which it returns.
  Bytes identify(uint16_t user = USER) {
    rate(user);
    send(WAKEUP);
    EXPECT_THAT(take(), ElementsAre(Sent{wire::ACKS[0], user}));
    rate(wire::PROBE_SENT_DIVISOR);
    send({wire::PROBE});
    rate(wire::PROBE_READ_DIVISOR);
    Bytes reply = take_bytes();  // at 9600 bit/s the identity follows at once
    rate(user);
    for (uint8_t b : take_bytes()) reply.push_back(b);
    EXPECT_TRUE(!reply.empty() && reply.front() == wire::PROBE);
    // Drops the probe byte at the front, leaving the identity bytes; an empty reply stays empty.
    return reply.empty() ? reply : Bytes(reply.begin() + 1, reply.end());
  }
  // The whole handshake of one stage and the erase.
  void hand_shake(const Bytes& stage_confirmed, uint16_t user = USER) {
    // After the stage confirmation and the erase time, the PC must hear ERASING then ERASED.
    identify(user);
    send(stage_confirmed);
    wait(quick().erase);
    EXPECT_THAT(take_bytes(), ElementsAre(wire::ERASING, wire::ERASED));
  }

  // Holds the modem the PC drives, the fake clock, the PC's current divisor and what it has heard
  // so far.
  DownloadModem modem;
  Nanoseconds now = 0;
  uint16_t divisor = USER;
  std::vector<Sent> heard;
};

// A small stream in the carried shape: two segments, a short last data record, the reset entry.
const Bytes SMALL_STREAM = join({
    segment_record(0x8000),
    record(ImageRecord::DATA_RECORD, 0x0000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
    record(ImageRecord::DATA_RECORD, 0x0010, {0xA0, 0xA1, 0xA2}),
    segment_record(0x9001),
    record(ImageRecord::DATA_RECORD, 0x0004, {0x55, 0x66}),
    segment_record(0xFFFF),
    record(ImageRecord::DATA_RECORD, 0x0000, {0xEA, 0x00, 0x00, 0x00, 0x80}),
    record(ImageRecord::START_SEGMENT_ADDRESS, 0, {0x80, 0x00, 0x00, 0x00}),
    end_record(),
});

// ---- handshake -----------------------------------------------------------------------------------

TEST(ModemHandshake, FollowsThePcThroughEveryRateChange) {
  // Walks one handshake step by step at a user divisor of 3, checking each reply and the divisor
  // it is sent at.
  Pc pc;
  pc.rate(3);  // 38400 bit/s
  // Noise that begins like the sequence must not hide the real one: after AA 55, the real AA 55 AA
  // 55 looks like the sequence's first four bytes until A5 comes.
  pc.send({0x00, 0xAA, 0x55});
  pc.send(WAKEUP);
  EXPECT_THAT(pc.take(), ElementsAre(Sent{wire::ACKS[0], 3}));
  EXPECT_EQ(pc.modem.user_divisor(), 3);

  pc.rate(wire::PROBE_SENT_DIVISOR);
  pc.send({wire::PROBE});
  EXPECT_THAT(pc.take(), IsEmpty()) << "the PC still drains at 19200";
  pc.rate(wire::PROBE_READ_DIVISOR);
  EXPECT_THAT(pc.take(), ElementsAre(Sent{wire::PROBE, wire::PROBE_READ_DIVISOR}));
  EXPECT_TRUE(pc.modem.awaiting_divisor());

  pc.rate(3);
  // The identity bytes go out at the user's divisor, once the PC has switched back to it.
  EXPECT_THAT(pc.take(), ElementsAre(Sent{0xE2, 3}, Sent{13, 3}, Sent{0, 3}, Sent{1, 3}));

  pc.send(STAGE_2_CONFIRMED);
  EXPECT_THAT(pc.take(), ElementsAre(Sent{wire::ERASING, 3}));
  // One nanosecond before the erase time, ERASED has not yet been sent; at the erase time it is.
  pc.wait(quick().erase - 1);
  EXPECT_THAT(pc.take(), IsEmpty());
  pc.wait(1);
  EXPECT_THAT(pc.take(), ElementsAre(Sent{wire::ERASED, 3}));
  EXPECT_EQ(pc.modem.state(), State::receiving);
}

TEST(ModemHandshake, WorksAtEveryUserRate) {
  // At 9600 bit/s the PC is back at its own rate as soon as it listens for the probe's reply: the
  // identity follows the reply at once. At 19200 the probe goes out at the user's rate.
  for (uint16_t user : {1, 2, 3, 6, 12}) {
    SCOPED_TRACE(user);
    // A fresh PC and modem for each rate, so one rate's handshake cannot affect the next.
    Pc pc;
    EXPECT_THAT(pc.identify(user), ElementsAre(0xE2, 13, 0, 1));
    EXPECT_EQ(pc.modem.state(), State::wait_stage);
  }
}

// Only the exact probe byte at PROBE_SENT_DIVISOR is answered. The same byte at another divisor,
// or a byte that differs by one bit, gets no reply.
TEST(ModemHandshake, TakesTheProbeOnlyAt19200) {
  struct Case {
    uint8_t byte;
    uint16_t divisor;
    bool answered;
  } cases[] = {
      {wire::PROBE, wire::PROBE_SENT_DIVISOR, true},
      {wire::PROBE, USER, false},
      {wire::PROBE, wire::PROBE_READ_DIVISOR, false},
      {static_cast<uint8_t>(wire::PROBE ^ 1), wire::PROBE_SENT_DIVISOR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << int{c.byte} << " at divisor " << c.divisor);
    Pc pc;
    pc.send(WAKEUP);
    pc.take();
    pc.rate(c.divisor);
    pc.send({c.byte});
    pc.rate(wire::PROBE_READ_DIVISOR);
    // The reply is looked for only after the PC switches to PROBE_READ_DIVISOR, where an answered
    // probe is heard.
    EXPECT_EQ(!pc.take().empty(), c.answered);
  }
}

// A refusal ends the handshake without a protocol error. A code stage before the loader, or the
// loader stage with the code confirmation, counts one error. After each, a fresh wake-up can still
// reach receiving.
TEST(ModemHandshake, RefusalOrAWrongStageSendsItBackToWaitForAWakeup) {
  struct Case {
    const char* what;
    Bytes after_identity;
    bool protocol_error;
  } cases[] = {
      {"refusal", {wire::REFUSAL}, false},
      {"stage 4 before the loader", STAGE_4_CONFIRMED, true},
      {"stage 2 with the other confirmation",
       {wire::LOADER_STAGE, wire::CODE_CONFIRMATION[0], wire::CODE_CONFIRMATION[1]},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pc pc;
    pc.identify();
    pc.send(c.after_identity);
    // Long enough for any erase to have finished, so the silence shows that no erase began.
    pc.wait(10 * SECOND);
    EXPECT_THAT(pc.take(), IsEmpty()) << "no erase reports";
    EXPECT_EQ(pc.modem.state(), State::wait_wakeup);
    EXPECT_EQ(pc.modem.protocol_errors(), c.protocol_error ? 1u : 0u);
    // The next wake-up opens a new handshake that can succeed.
    pc.hand_shake(STAGE_2_CONFIRMED);
    EXPECT_EQ(pc.modem.state(), State::receiving);
  }
}

// A second wake-up while the modem waits for the probe is acknowledged again, and the modem waits
// for the probe anew.
TEST(ModemHandshake, AWakeupRestartsAHandshakeHalfWayThrough) {
  Pc pc;
  pc.send(WAKEUP);
  pc.take();
  pc.rate(wire::PROBE_SENT_DIVISOR);  // the probe never comes; the PC gives up and starts again
  pc.rate(USER);
  pc.send(WAKEUP);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::ACKS[0]));
  EXPECT_EQ(pc.modem.state(), State::wait_probe);
}

// ---- transfer ------------------------------------------------------------------------------------

TEST(ModemTransfer, WritesRecordsAtSegmentTimes16PlusAddressAndGivesItsVerdict) {
  // Each data byte lands at segment × 16 + offset: 0x8000 × 16 = 0x80000, 0x9001 × 16 + 4 =
  // 0x90014, 0xFFFF × 16 = 0xFFFF0.
  Pc pc;
  pc.hand_shake(STAGE_2_CONFIRMED);
  pc.send(SMALL_STREAM);
  EXPECT_THAT(pc.take(), IsEmpty());

  const uint8_t* flash = pc.modem.flash();
  EXPECT_EQ(flash[0x80000], 1);
  EXPECT_EQ(flash[0x8000F], 16);
  EXPECT_EQ(flash[0x80010], 0xA0);
  EXPECT_EQ(flash[0x80012], 0xA2);
  // The byte just past the short record stays erased; nothing is written beyond a record's own
  // data.
  EXPECT_EQ(flash[0x80013], ERASED);
  EXPECT_EQ(flash[0x90014], 0x55);
  EXPECT_EQ(flash[0x90015], 0x66);
  EXPECT_EQ(flash[0xFFFF0], 0xEA);
  EXPECT_EQ(flash[0xFFFF4], 0x80);
  EXPECT_EQ(flash[0xFFFF5], ERASED);
  // Only the 26 data bytes of the stream differ from ERASED; no other flash byte was touched.
  EXPECT_EQ(std::count(flash, flash + FLASH_SIZE, ERASED), FLASH_SIZE - 26);

  const TransferSummary& t = pc.modem.loader_transfer();
  // SMALL_STREAM is 81 bytes in 9 records, with 16 + 3 + 2 + 5 = 26 data bytes.
  EXPECT_EQ(t.bytes, SMALL_STREAM.size());
  EXPECT_EQ(t.records, 9u);
  EXPECT_EQ(t.data_bytes, 26u);
  EXPECT_TRUE(t.end_of_file);
  EXPECT_EQ(t.start_segment, 0x8000);

  // The verdict comes exactly calculate_crc after the end record, at the user's divisor.
  pc.wait(quick().calculate_crc - 1);
  EXPECT_THAT(pc.take(), IsEmpty());
  pc.wait(1);
  EXPECT_THAT(pc.take(), ElementsAre(Sent{wire::DOWNLOAD_OK, USER}));
}

// Offset 0xFFFE plus two wraps to offset 0 of the same segment, so the third byte lands at 0x10000
// and not at 0x20000.
TEST(ModemTransfer, DataOffsetsWrapWithinTheirSegment) {
  Pc pc;
  pc.hand_shake(STAGE_2_CONFIRMED);
  pc.send(
      join({segment_record(0x1000), record(ImageRecord::DATA_RECORD, 0xFFFE, {1, 2, 3, 4}), end_record()}));
  const uint8_t* flash = pc.modem.flash();
  EXPECT_EQ(flash[0x1FFFE], 1);
  EXPECT_EQ(flash[0x1FFFF], 2);
  EXPECT_EQ(flash[0x10000], 3);
  EXPECT_EQ(flash[0x10001], 4);
  EXPECT_EQ(flash[0x20000], ERASED);
}

// The record's checksum is off by one bit. Nothing is reported until its last byte arrives, then
// LINE_CHECKSUM comes at once.
TEST(ModemTransfer, BadChecksumIsReportedAtOnceAndEndsTheTransfer) {
  Bytes bad = record(ImageRecord::DATA_RECORD, 0x0010, {9, 9, 9});
  bad.back() ^= 0x01;
  const Bytes before = join({segment_record(0x8000), record(ImageRecord::DATA_RECORD, 0, {7})});
  Pc pc;
  pc.hand_shake(STAGE_2_CONFIRMED);
  pc.send(before);
  pc.send(Bytes(bad.begin(), bad.end() - 1));
  EXPECT_THAT(pc.take(), IsEmpty());
  pc.send({bad.back()});
  EXPECT_THAT(pc.take(), ElementsAre(Sent{wire::LINE_CHECKSUM, USER}));

  // What the PC still had queued changes nothing, and no verdict follows.
  pc.send(join({record(ImageRecord::DATA_RECORD, 0x0020, {5}), end_record()}));
  pc.wait(30 * SECOND);
  EXPECT_THAT(pc.take(), IsEmpty());
  // The earlier good record stays written; the bad record and everything after it are not.
  EXPECT_EQ(pc.modem.flash()[0x80000], 7);
  EXPECT_EQ(pc.modem.flash()[0x80010], ERASED) << "the bad record is not written";
  EXPECT_EQ(pc.modem.flash()[0x80020], ERASED);
  EXPECT_EQ(pc.modem.state(), State::wait_wakeup);
  EXPECT_TRUE(pc.modem.download_over());
}

// ---- a whole run ---------------------------------------------------------------------------------

TEST(ModemRun, LoaderThenCodeThenConfigurationLines) {
  // A minimal loader: one segment, one two-byte data record, and the end record.
  const Bytes loader =
      join({segment_record(0xC000), record(ImageRecord::DATA_RECORD, 0, {0x11, 0x22}), end_record()});
  Pc pc;
  pc.hand_shake(STAGE_2_CONFIRMED);
  pc.send(loader);
  pc.wait(quick().calculate_crc);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::DOWNLOAD_OK));
  EXPECT_EQ(pc.modem.flash()[0xC0000], 0x11);

  // Restarting: a wake-up now is lost; the loader listens once it runs.
  pc.send(WAKEUP);
  EXPECT_THAT(pc.take(), IsEmpty());
  pc.wait(quick().restart);
  // After the restart time the modem runs the loader, and the download is not over: the code stage
  // still follows.
  EXPECT_EQ(pc.modem.mode(), Mode::loader);
  EXPECT_FALSE(pc.modem.download_over());

  pc.hand_shake(STAGE_4_CONFIRMED);
  pc.send(SMALL_STREAM);
  pc.wait(quick().calculate_crc);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::DOWNLOAD_OK));
  EXPECT_EQ(pc.modem.flash()[0xC0000], ERASED) << "the second erase clears the loader's bytes";
  EXPECT_EQ(pc.modem.flash()[0x80000], 1);

  // The modem stays in resetting until the reset time has fully passed, then runs the code.
  pc.wait(quick().reset - 1);
  EXPECT_EQ(pc.modem.state(), State::resetting);
  pc.wait(1);
  EXPECT_EQ(pc.modem.mode(), Mode::code);
  EXPECT_TRUE(pc.modem.download_over());

  // The code echoes the command and its CR, then answers with a CR LF, OK and CR LF.
  const std::string reply = "ATZ\r\r\nOK\r\n";
  pc.send({'A', 'T', 'Z'});
  EXPECT_THAT(pc.take(), IsEmpty());
  pc.send({'\r'});
  EXPECT_THAT(pc.take_bytes(), ElementsAreArray(reply));
  // An empty line gets the same answer and counts as a second configuration line.
  pc.send({'\r'});
  EXPECT_THAT(pc.take_bytes(), ElementsAreArray(std::string("\r\r\nOK\r\n")));
  EXPECT_EQ(pc.modem.config_lines(), 2u);
}

// The carried loader and then each code block are sent as the PC would send them. The flash must
// end up byte for byte as flash_after_download says.
TEST(ModemRun, TheCarriedImageFillsTheFlashAsItsRecordsSay) {
  const FirmwareImage& image = CARRIED_IMAGE;
  Pc pc;
  pc.hand_shake(STAGE_2_CONFIRMED);
  pc.send(Bytes(image.loader.location, image.loader.location + image.loader.length));
  // One wait covers both the verdict and the restart into the loader.
  pc.wait(quick().calculate_crc + quick().restart);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::DOWNLOAD_OK));

  pc.hand_shake(STAGE_4_CONFIRMED);
  uint32_t code_bytes = 0;
  for (size_t b = 0; b < CODE_BLOCK_COUNT; ++b) {
    const uint8_t* block = image.code.location[b];
    pc.send(Bytes(block, block + image.code.length[b]));
    code_bytes += image.code.length[b];
  }
  pc.wait(quick().calculate_crc);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::DOWNLOAD_OK));
  EXPECT_EQ(pc.modem.code_transfer().bytes, code_bytes);
  EXPECT_TRUE(pc.modem.code_transfer().end_of_file);

  const std::vector<uint8_t> expected = flash_after_download(image);
  EXPECT_EQ(std::memcmp(expected.data(), pc.modem.flash(), FLASH_SIZE), 0);
}

// ---- faults --------------------------------------------------------------------------------------

TEST(ModemFaults, HandshakeFaultsChangeWhatThePcHears) {
  // Each case changes one thing the loader stage sends during the handshake, and lists what the PC
  // then hears after the wake-up, at the probe and at the user's rate.
  struct Case {
    const char* what;
    void (*set)(StageFaults&);
    Bytes ack;    // what answers the wake-up
    Bytes probe;  // what answers the probe once the PC listens at 9600
    Bytes identity;
  } cases[] = {
      {"another ack value",
       [](StageFaults& f) { f.ack = wire::ACKS[3]; },
       {wire::ACKS[3]},
       {wire::PROBE},
       {0xE2, 13, 0, 1}},
      {"not an ack value", [](StageFaults& f) { f.ack = 0x42; }, {0x42}, {wire::PROBE}, {0xE2, 13, 0, 1}},
      {"noise before the ack",
       [](StageFaults& f) { f.noise_before_ack = 3; },
       {0x00, 0xFF, 0x3F, wire::ACKS[0]},
       {wire::PROBE},
       {0xE2, 13, 0, 1}},
      {"wrong probe reply",
       [](StageFaults& f) { f.probe_reply = 0x69; },
       {wire::ACKS[0]},
       {0x69},
       {0xE2, 13, 0, 1}},
      {"no probe reply",
       [](StageFaults& f) { f.probe_reply_when = ProbeReply::never; },
       {wire::ACKS[0]},
       {},
       {}},
      {"identity",
       [](StageFaults& f) { f.country = 0x31, f.platform = 7, f.third = 2, f.fourth = 0x99; },
       {wire::ACKS[0]},
       {wire::PROBE},
       {0x31, 7, 2, 0x99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Faults faults;
    // Only the loader stage's faults are set; the code stage keeps the sound behaviour.
    c.set(faults.loader);
    Pc pc(faults);
    pc.send(WAKEUP);
    EXPECT_EQ(pc.take_bytes(), c.ack);
    pc.rate(wire::PROBE_SENT_DIVISOR);
    pc.send({wire::PROBE});
    pc.rate(wire::PROBE_READ_DIVISOR);
    EXPECT_EQ(pc.take_bytes(), c.probe);
    pc.rate(USER);
    EXPECT_EQ(pc.take_bytes(), c.identity);
  }
}

// With the reply sent at once, it goes out at PROBE_SENT_DIVISOR while the PC is still sending.
// Nothing more comes once the PC listens at PROBE_READ_DIVISOR.
TEST(ModemFaults, EarlyProbeReplyGoesOutWhileThePcStillDrains) {
  Faults faults;
  faults.loader.probe_reply_when = ProbeReply::at_once;
  Pc pc(faults);
  pc.send(WAKEUP);
  pc.take();
  pc.rate(wire::PROBE_SENT_DIVISOR);
  pc.send({wire::PROBE});
  EXPECT_THAT(pc.take(), ElementsAre(Sent{wire::PROBE, wire::PROBE_SENT_DIVISOR}));
  pc.rate(wire::PROBE_READ_DIVISOR);
  EXPECT_THAT(pc.take(), IsEmpty());
}

// A silent modem answers neither the handshake nor the stage, even after ten seconds.
TEST(ModemFaults, SilentModemSendsNothingAtAll) {
  Faults faults;
  faults.silent = true;
  Pc pc(faults);
  pc.send(WAKEUP);
  pc.rate(wire::PROBE_SENT_DIVISOR);
  pc.send({wire::PROBE});
  pc.rate(wire::PROBE_READ_DIVISOR);
  pc.rate(USER);
  pc.send(STAGE_2_CONFIRMED);
  pc.wait(10 * SECOND);
  EXPECT_THAT(pc.take(), IsEmpty());
}

// Faults set on the code stage leave the loader's handshake sound. They show only in the second
// handshake: the other ack and a third identity byte of 5.
TEST(ModemFaults, StageFaultsHitOnlyTheirOwnStage) {
  Faults faults;
  faults.code.third = 5;
  faults.code.ack = wire::ACKS[2];
  Pc pc(faults);
  EXPECT_THAT(pc.identify(), ElementsAre(0xE2, 13, 0, 1));
  pc.send(STAGE_2_CONFIRMED);
  pc.wait(quick().erase);
  // A loader of just a segment record and the end record is enough to reach the verdict and the
  // restart.
  pc.send(join({segment_record(0xC000), end_record()}));
  pc.wait(quick().calculate_crc + quick().restart);
  pc.take();

  pc.send(WAKEUP);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::ACKS[2]));
  pc.rate(wire::PROBE_SENT_DIVISOR);
  pc.send({wire::PROBE});
  pc.rate(wire::PROBE_READ_DIVISOR);
  pc.rate(USER);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::PROBE, 0xE2, 13, 5, 1));
}

// The transfer faults, counted in bytes of the stream (SMALL_STREAM has 81).
TEST(ModemFaults, TransferFaults) {
  const Nanoseconds crc = quick().calculate_crc;
  struct Case {
    const char* what;
    void (*set)(StageFaults&);
    size_t heard_after;         // the PC hears something right after this many bytes (0: never)
    Bytes then;                 // what it hears there
    Nanoseconds verdict_after;  // from the end-of-file record; NEVER: no verdict at all
    Bytes verdict;
  } cases[] = {
      {"report 27 after 10 bytes",
       [](StageFaults& f) { f.report_after = 10, f.report = wire::ERASE_ERROR; },
       10,
       {wire::ERASE_ERROR},
       NEVER,
       {}},
      {"report 0 after 40 bytes",
       [](StageFaults& f) { f.report_after = 40, f.report = 0; },
       40,
       {0},
       NEVER,
       {}},
      {"XOFF, never an XON", [](StageFaults& f) { f.xoff_after = 5; }, 5, {XOFF}, crc, {wire::DOWNLOAD_OK}},
      {"other verdict", [](StageFaults& f) { f.verdict = wire::BAD_CRC; }, 0, {}, crc, {wire::BAD_CRC}},
      {"missing verdict", [](StageFaults& f) { f.verdict_missing = true; }, 0, {}, NEVER, {}},
      {"late verdict",
       [](StageFaults& f) { f.verdict_delay = 16 * SECOND; },
       0,
       {},
       crc + 16 * SECOND,
       {wire::DOWNLOAD_OK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Faults faults;
    c.set(faults.loader);
    Pc pc(faults);
    pc.hand_shake(STAGE_2_CONFIRMED);
    size_t sent = 0;
    if (c.heard_after != 0) {
      // Sends all but the last of the first heard_after bytes and expects silence. Then it sends
      // that last byte, so the fault is shown to come exactly after heard_after bytes.
      pc.send(Bytes(SMALL_STREAM.begin(), SMALL_STREAM.begin() + static_cast<long>(c.heard_after) - 1));
      EXPECT_THAT(pc.take(), IsEmpty());
      pc.send({SMALL_STREAM[c.heard_after - 1]});
      EXPECT_EQ(pc.take_bytes(), c.then);
      sent = c.heard_after;
    }
    pc.send(Bytes(SMALL_STREAM.begin() + static_cast<long>(sent), SMALL_STREAM.end()));
    // A case with no verdict must still have ended the download and returned to waiting for a
    // wake-up.
    if (c.verdict_after == NEVER) {
      pc.wait(60 * SECOND);
      EXPECT_THAT(pc.take(), IsEmpty());
      EXPECT_TRUE(pc.modem.download_over());
      EXPECT_EQ(pc.modem.state(), State::wait_wakeup);
      continue;
    }
    // One nanosecond early nothing is heard, then the verdict arrives exactly at verdict_after.
    pc.wait(c.verdict_after - 1);
    EXPECT_THAT(pc.take(), IsEmpty());
    pc.wait(1);
    EXPECT_EQ(pc.take_bytes(), c.verdict);
    // Only a good verdict leads on into the loader.
    pc.wait(quick().restart);
    // Only DOWNLOAD_OK moves on into the loader; any other verdict leaves the modem in download
    // mode.
    EXPECT_EQ(pc.modem.mode(), c.verdict == Bytes{wire::DOWNLOAD_OK} ? Mode::loader : Mode::download);
  }
}

TEST(ModemFaults, XonFollowsXoffAfterItsDelay) {
  Faults faults;
  faults.code.xoff_after = 3;
  faults.code.xon_delay = 250 * MILLISECOND;
  Pc pc(faults);
  pc.hand_shake(STAGE_2_CONFIRMED);
  // The loader stage runs without faults; the XOFF is set on the code stage only.
  pc.send(SMALL_STREAM);
  pc.wait(quick().calculate_crc + quick().restart);
  pc.take();
  pc.hand_shake(STAGE_4_CONFIRMED);
  // The code transfer is timed from the end of the erase, whenever the PC's first byte comes.
  const Nanoseconds erased = pc.now;

  // No byte has arrived past an XOFF yet, so the count starts at 0.
  EXPECT_EQ(pc.modem.most_past_xoff(), 0u);
  pc.wait(40 * MILLISECOND);  // the PC's first byte comes late: line time all the same
  // The XOFF comes after the third byte, so the fourth and fifth count as past it: 2.
  pc.send(Bytes(SMALL_STREAM.begin(), SMALL_STREAM.begin() + 5));  // two more arrive after the XOFF
  EXPECT_THAT(pc.take(), ElementsAre(Sent{XOFF, USER}));
  EXPECT_EQ(pc.modem.most_past_xoff(), 2u);
  // The XON is due xon_delay, 250 ms, after the XOFF was sent.
  EXPECT_EQ(pc.modem.next_wakeup(), pc.now + 250 * MILLISECOND);
  pc.wait(250 * MILLISECOND - 1);
  EXPECT_THAT(pc.take(), IsEmpty());
  pc.wait(1);
  EXPECT_THAT(pc.take(), ElementsAre(Sent{XON, USER}));

  pc.wait(7 * MILLISECOND);
  pc.send(Bytes(SMALL_STREAM.begin() + 5, SMALL_STREAM.end()));
  const TransferSummary& code = pc.modem.code_transfer();
  EXPECT_EQ(code.began, erased);
  EXPECT_EQ(code.ended, pc.now);
  EXPECT_EQ(code.held, 250 * MILLISECOND) << "from the XOFF to the XON, not to the PC's next byte";
  pc.wait(quick().calculate_crc);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::DOWNLOAD_OK));
  EXPECT_EQ(pc.modem.most_past_xoff(), 2u) << "bytes after the XON do not count";
  EXPECT_EQ(pc.modem.flash()[0x80000], 1) << "no byte lost across the pause";
}

// Nothing is done between the end of the stream and a single wait of ten seconds.
TEST(ModemTimers, ALateDriverSeesTheSameExchange) {
  // Woken only long after everything was due, the modem still gives its verdict, restarts and
  // listens, each step timed from the one before.
  Pc pc;
  pc.hand_shake(STAGE_2_CONFIRMED);
  pc.send(SMALL_STREAM);
  EXPECT_EQ(pc.modem.next_wakeup(), pc.now + quick().calculate_crc);
  pc.wait(10 * SECOND);
  EXPECT_THAT(pc.take_bytes(), ElementsAre(wire::DOWNLOAD_OK));
  EXPECT_EQ(pc.modem.mode(), Mode::loader);
  // Once the loader runs it waits only for the PC, so no timer remains due.
  EXPECT_EQ(pc.modem.next_wakeup(), NEVER);
}

}  // namespace
}  // namespace modem
