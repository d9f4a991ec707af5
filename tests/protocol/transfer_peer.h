// A scripted far end for the transfers, and a doctored image to send it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image/firmware_image.h"
#include "platform/sim/sim_machine.h"
#include "platform/uart_regs.h"

// Takes every byte; after a given count it answers with bytes of its own (a report, XOFF, XON),
// and once `verdict_after` bytes have come it sends its verdict.
struct TransferPeer : sim::LinePeer {
  struct Answer {
    size_t after;  // bytes received
    std::vector<uint8_t> bytes;
    uint64_t delay_ticks;  // from that byte's arrival
    // When set, the bytes reach the PC this long after (or, negative, before) the `delay_ticks`th
    // timer tick from that byte's arrival instead: for the limits that count whole ticks.
    std::optional<int64_t> tick_offset_ns = std::nullopt;
  };
  std::vector<Answer> answers;
  size_t verdict_after = 0;
  int verdict = -1;  // -1: none
  std::vector<uint8_t> got;
  uint64_t last_byte_tick = 0;  // ticks counted when the last byte came
  uint64_t answer_tick = 0;     // ticks counted when the last answer went out

  explicit TransferPeer(sim::SimMachine& machine) : m_(machine) { m_.attach_peer(this); }
  ~TransferPeer() override { m_.attach_peer(nullptr); }

  void byte_from_pc(uint8_t byte, uint16_t) override {
    got.push_back(byte);
    last_byte_tick = m_.ticks();
    for (const Answer& a : answers) {
      if (a.after == got.size()) {
        sim::Nanoseconds at = m_.now() + sim::tick_time(a.delay_ticks);
        if (a.tick_offset_ns) {
          at = static_cast<sim::Nanoseconds>(
                   static_cast<int64_t>(sim::tick_time(m_.ticks() + a.delay_ticks)) + *a.tick_offset_ns) -
               character_time(m_.pc_divisor());
        }
        m_.schedule(at, [this, bytes = a.bytes] {
          for (uint8_t b : bytes) m_.send_to_pc(b);
          answer_tick = m_.ticks();
        });
      }
    }
    if (verdict >= 0 && got.size() == verdict_after) m_.send_to_pc(static_cast<uint8_t>(verdict));
  }

 private:
  sim::SimMachine& m_;
};

// An image of the given stream lengths, its bytes a pattern that differs from block to block.
struct TestImage {
  std::vector<uint8_t> loader;
  std::vector<std::vector<uint8_t>> blocks;
  FirmwareImage image{};

  TestImage(size_t loader_length, const std::vector<uint16_t>& block_lengths) {
    loader = pattern(loader_length, 1);
    for (size_t i = 0; i < CODE_BLOCK_COUNT; ++i) {
      blocks.push_back(pattern(block_lengths.at(i), 2 + i));
    }
    image.loader = {loader.data(), static_cast<uint16_t>(loader.size())};
    for (size_t i = 0; i < CODE_BLOCK_COUNT; ++i) {
      image.code.location[i] = blocks[i].data();
      image.code.length[i] = block_lengths[i];
    }
  }

  std::vector<uint8_t> code() const {
    std::vector<uint8_t> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  static std::vector<uint8_t> pattern(size_t length, size_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + seed * 7) % 251);
    return bytes;
  }
};
