// A clean simulated PC with the serial modules reset, and small helpers over its logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/options.h"
#include "platform/sim/sim_machine.h"
#include "serial/port.h"
#include "serial/queues.h"
#include "serial/ticks.h"

struct LinkFixture : ::testing::Test {
  std::unique_ptr<sim::SimMachine> machine;

  sim::SimMachine& m() { return *machine; }

  // A fresh machine whose UART answers at `base` on `irq`, and port_settings to match; text files are
  // opened in `folder`.
  void start(uint16_t base = 0x2F8, uint8_t irq = 3, uint8_t divisor = 2, const std::string& folder = ".") {
    machine.reset();
    options_reset();
    queues_reset();
    port_reset();
    ticks_reset();
    port_settings.base_address = base;
    port_settings.irq = irq;
    port_settings.divisor = divisor;
    sim::SimMachine::Options options;
    options.uart_base = base;
    options.uart_irq = irq;
    options.folder = folder;
    machine = std::make_unique<sim::SimMachine>(options);
  }

  void SetUp() override { start(); }

  // Runs `body` as a step of the program on the machine.
  template <class Body>
  void program(Body body) {
    m().step([&] {
      body();
      return 0;
    });
  }

  void run_ticks(uint64_t n) { m().run_until(sim::tick_time(m().ticks() + n)); }
  void run_for(sim::Nanoseconds span) { m().run_until(m().now() + span); }

  std::vector<uint8_t> sent_bytes() const {
    std::vector<uint8_t> bytes;
    for (const auto& s : machine->sent()) bytes.push_back(s.byte);
    return bytes;
  }

  // The port log begins with these accesses; read values are compared only when `reads_too`.
  struct Access {
    bool write;
    uint16_t port;
    uint8_t value;
  };
  void expect_log_begins(const std::vector<Access>& expected, bool reads_too) const {
    const auto& log = machine->port_log();
    ASSERT_GE(log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(log[i].write, expected[i].write);
      EXPECT_EQ(log[i].port, expected[i].port);
      if (expected[i].write || reads_too) {
        EXPECT_EQ(log[i].value, expected[i].value);
      }
    }
  }

  // The writes to `port` in the port log.
  std::vector<uint8_t> writes_to(uint16_t port) const {
    std::vector<uint8_t> values;
    for (const auto& a : machine->port_log()) {
      if (a.write && a.port == port) values.push_back(a.value);
    }
    return values;
  }
};
