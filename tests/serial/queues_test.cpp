#include <gtest/gtest.h>

#include <vector>

#include "link_fixture.h"
#include "platform/pc_ports.h"

namespace {

constexpr uint16_t BASE = 0x2F8;

struct Queues : LinkFixture {
  // Bytes from the far end, each arrived and served.
  void receive(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) m().send_to_pc(b);
    run_for(bytes.size() * m().pc().uart.character_time_ns() + 1000000);
  }
  std::vector<uint8_t> drain_rx() {
    std::vector<uint8_t> bytes;
    for (int16_t b; (b = rx_get()) != RX_NONE;) bytes.push_back(static_cast<uint8_t>(b));
    return bytes;
  }
  // Time enough for every queued byte to go out.
  void settle() { run_for(20 * sim::NS_PER_SECOND / 1000 + 9000 * m().pc().uart.character_time_ns()); }
};

using TxPut = Queues;

TEST_F(TxPut, BacksUpAtTheEleventhWaitingByteNotTheTenth) {
  for (int n = 1; n <= 10; ++n) EXPECT_FALSE(tx_put(static_cast<uint8_t>(n))) << n;
  EXPECT_EQ(tx_gap(), 8182);
  EXPECT_TRUE(tx_put(11));
  EXPECT_EQ(tx_gap(), 8181);
}

TEST_F(TxPut, DropsTheNewestByteWhenTheRingIsFull) {
  std::vector<uint8_t> expected;
  for (int n = 0; n < 8191; ++n) {
    expected.push_back(static_cast<uint8_t>(n * 7));
    tx_put(expected.back());
  }
  EXPECT_EQ(tx_gap(), 1);
  EXPECT_TRUE(tx_put(0xEE));  // backed up, and dropped: the ring does not read as empty
  EXPECT_EQ(tx_gap(), 1);

  program([&] {
    serial_open();
    tx_kick();
    settle();
  });
  EXPECT_EQ(sent_bytes(), expected);
  EXPECT_EQ(tx_gap(), 0);
}

using SerialSend = Queues;

TEST_F(SerialSend, WritesAtOnceWhenIdleAndLeavesABackedUpQueueUnkicked) {
  program([&] {
    serial_open();
    m().log_ports(true);
    EXPECT_TRUE(serial_send(0x141));  // the low byte goes
    EXPECT_EQ(writes_to(BASE), (std::vector<uint8_t>{0x41}));
    settle();
    ASSERT_EQ(tx_busy, 0);

    // Ten waiting bytes, then the eleventh through serial_send on an idle transmitter.
    for (int n = 0; n < 10; ++n) tx_put('a');
    m().clear_port_log();
    EXPECT_FALSE(serial_send('b'));
    EXPECT_TRUE(writes_to(BASE).empty());
    EXPECT_EQ(tx_gap(), 8192 - 11);
  });
}

TEST_F(SerialSend, WhileHeldQueuesAndWritesNothing) {
  program([&] {
    serial_open();
    xon_xoff_enabled = 1;
    receive({XOFF});
    ASSERT_EQ(tx_held, 1);
    m().log_ports(true);
    EXPECT_TRUE(serial_send('x'));
    EXPECT_TRUE(writes_to(BASE).empty());
    EXPECT_EQ(tx_gap(), 8191);
  });
}

using XonXoff = Queues;

TEST_F(XonXoff, SwitchOffTakesThemAsDataAndLeavesTheHoldAsItWas) {
  program([&] {
    serial_open();
    receive({XON, XOFF, 'x'});
    EXPECT_EQ(drain_rx(), (std::vector<uint8_t>{XON, XOFF, 'x'}));
    EXPECT_EQ(tx_held, 0);

    xon_xoff_enabled = 1;
    receive({XOFF});
    xon_xoff_enabled = 0;
    receive({XON});
    EXPECT_EQ(tx_held, 1);
    EXPECT_EQ(drain_rx(), (std::vector<uint8_t>{XON}));
    serial_send('y');
    settle();
    EXPECT_TRUE(sent_bytes().empty());  // still held

    xon_xoff_enabled = 1;
    receive({XON});
    EXPECT_EQ(tx_held, 0);
    tx_kick();
    settle();
    EXPECT_EQ(sent_bytes(), (std::vector<uint8_t>{'y'}));
  });
}

TEST_F(XonXoff, SwitchOnHoldsTheTransmitterAndXonLeavesTheRestartToTxKick) {
  program([&] {
    serial_open();
    xon_xoff_enabled = 1;
    receive({XON});
    EXPECT_EQ(tx_held, 0);
    EXPECT_EQ(rx_get(), RX_NONE);

    const std::vector<uint8_t> burst = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint8_t b : burst) serial_send(b);
    // XOFF arrives while the first byte is on the line.
    m().send_to_pc(XOFF);
    settle();
    EXPECT_EQ(tx_held, 1);
    EXPECT_EQ(tx_busy, 0);
    const size_t before_xon = m().sent().size();
    EXPECT_LE(before_xon, 3u);  // the byte on the line, and one already in the holding register

    receive({XON});
    settle();
    EXPECT_EQ(m().sent().size(), before_xon);  // XON alone does not restart
    EXPECT_EQ(rx_get(), RX_NONE);

    tx_kick();
    settle();
    EXPECT_EQ(sent_bytes(), burst);  // nothing lost, nothing twice
  });
}

using RxQueueRing = Queues;

TEST_F(RxQueueRing, WrapsInOrderAndDropsTheNewestByteWhenFull) {
  // Start near the end of the ring so the fill wraps from 2047 to 0.
  rx_read_index = 2000;
  rx_write_index = 2000;
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 2048; ++n) bytes.push_back(static_cast<uint8_t>(n * 3 + 1));
  program([&] {
    serial_open();
    receive(bytes);
    uint8_t target = 0x77;
    EXPECT_EQ(rx_write_index, 2000 - 1);  // 2047 unread: the 2048th was dropped
    std::vector<uint8_t> got = drain_rx();
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
    EXPECT_FALSE(serial_read(&target));
    EXPECT_EQ(target, 0x77);  // left as it was

    receive({0xAB});
    EXPECT_TRUE(serial_read(&target));
    EXPECT_EQ(target, 0xAB);
  });
}

using TxQueueRing = Queues;

TEST_F(TxQueueRing, WrapsInOrder) {
  tx_read_index = 8190;
  tx_write_index = 8190;
  program([&] {
    serial_open();
    for (uint8_t b : {'p', 'q', 'r', 's'}) serial_send(b);
    settle();
  });
  EXPECT_EQ(sent_bytes(), (std::vector<uint8_t>{'p', 'q', 'r', 's'}));
  EXPECT_EQ(tx_read_index, 2);
}

using SerialHandler = Queues;

TEST_F(SerialHandler, ServesAReceivedByteAndAnEmptyTransmitterInOneEntry) {
  sim::SimMachine& m = this->m();
  program([&] {
    serial_open();
    interrupts_off();
    serial_send('A');  // goes straight to the shift register: THR empty is pending
    tx_put('B');
    tx_put('C');
    m.send_to_pc('r');
    m.run_until(m.now() + 2 * m.pc().uart.character_time_ns());
    m.log_ports(true);
    interrupts_on();
  });
  // By then 'A' has left the shift register: 'B' goes straight on to it, 'C' waits in THR.
  expect_log_begins({{false, BASE + 2, 0x04},
                     {false, BASE, 'r'},
                     {false, BASE + 2, 0x02},
                     {true, BASE, 'B'},
                     {false, BASE + 2, 0x02},
                     {true, BASE, 'C'},
                     {false, BASE + 2, 0x01},
                     {true, PIC_COMMAND, PIC_EOI}},
                    true);
  EXPECT_EQ(writes_to(PIC_COMMAND).size(), 1u);
  EXPECT_EQ(rx_get(), 'r');
}

}  // namespace
