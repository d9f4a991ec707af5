// The serial link opened on a clean simulated PC, with the run's state as at program start.
#pragma once

#include <string>

#include "control/main_sequence.h"
#include "control/options.h"
#include "image/firmware_image.h"
#include "protocol/handshake.h"
#include "tests/serial/link_fixture.h"

struct ProtocolFixture : LinkFixture {
  void SetUp() override { restart(); }

  void restart(uint8_t divisor = 2, const std::string& folder = ".") {
    start(0x2F8, 3, divisor, folder);
    handshake_reset();
    image_reset();
    run_status = ST_CONTINUE;
    verbose = 1;
  }

  // Runs `body` on the open link.
  template <class Body>
  void on_link(Body body) {
    program([&] {
      serial_open();
      m().take_out();
      body();
    });
  }

  // What report_status prints for `code`. Clears the console capture: call it first.
  std::string message_of(StatusCode code) {
    m().take_out();
    report_status(code);
    return m().take_out();
  }
};
