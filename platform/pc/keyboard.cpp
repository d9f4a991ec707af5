// Keyboard controller: one output buffer, IRQ 1 while it is full.
#include "platform/pc/pc.h"

#include "platform/pc_ports.h"

namespace pc {

// A key offered while obf is still set is refused, not queued; the caller keeps it and offers it
// again later.
bool KeyboardController::press(uint8_t key) {
  if (obf) return false;
  data = key;
  obf = true;
  return true;
}

uint8_t KeyboardController::read(uint16_t port) {
  if (port == KBC_DATA) {
    // Reading the data port clears obf, which lowers IRQ 1 when the board next updates its lines.
    obf = false;
    return data;
  }
  if (port == KBC_STATUS) return obf ? KBC_STATUS_OBF : 0;
  return 0xFF;
}

// ---- BIOS key buffer ---------------------------------------------------------------------------

bool KeyBuffer::put(uint8_t key) {
  const uint8_t t = tail.load(std::memory_order_relaxed);
  const uint8_t next = static_cast<uint8_t>((t + 1) % SIZE);
  // One slot stays empty so that full differs from empty: with head 0 and tail 15, next wraps to 0
  // and the key is refused.
  if (next == head.load(std::memory_order_acquire)) return false;
  keys[t] = key;
  // The release store makes keys[t] visible before take can see the new tail.
  tail.store(next, std::memory_order_release);
  return true;
}

bool KeyBuffer::empty() const {
  return head.load(std::memory_order_acquire) == tail.load(std::memory_order_acquire);
}

uint8_t KeyBuffer::take() {
  const uint8_t h = head.load(std::memory_order_relaxed);
  const uint8_t key = keys[h];
  head.store(static_cast<uint8_t>((h + 1) % SIZE), std::memory_order_release);
  return key;
}

}  // namespace pc
