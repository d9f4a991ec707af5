// 8259A master in the mode the PC BIOS programs it: edge-triggered, fully nested (IRQ 0 highest),
// non-specific EOI. Initialisation words are the BIOS's business and are not modelled.
#include "platform/pc/pc.h"

#include "platform/pc_ports.h"

namespace pc {

namespace {
constexpr uint8_t OCW3_SELECT = 0x08;   // bit 3 set (bit 4 clear): OCW3, else OCW2
constexpr uint8_t ICW1_SELECT = 0x10;   // bit 4 set: ICW1
constexpr uint8_t OCW2_COMMAND = 0xE0;  // R, SL, EOI
constexpr uint8_t OCW2_SPECIFIC_EOI = 0x60;
constexpr uint8_t OCW2_LEVEL = 0x07;
constexpr uint8_t OCW3_READ_REGISTER = 0x02;  // RR: the next bit selects the register
constexpr uint8_t OCW3_READ_ISR = 0x01;       // RIS
constexpr uint8_t SPURIOUS_IRQ = 7;

// The IRQ the chip would present: the highest-priority unmasked request above every level in
// service; -1 when none.
int highest_request(uint8_t irr, uint8_t imr, uint8_t isr) {
  for (int n = 0; n < 8; ++n) {
    const uint8_t bit = static_cast<uint8_t>(1u << n);
    if (isr & bit) return -1;
    if (irr & ~imr & bit) return n;
  }
  return -1;
}
}  // namespace

uint8_t Pic8259::read(uint16_t port) {
  if (port == PIC_MASK) return imr;
  return read_isr ? isr : irr;
}

void Pic8259::write(uint16_t port, uint8_t value) {
  if (port == PIC_MASK) {
    imr = value;
    return;
  }
  if (value & ICW1_SELECT) return;
  if (value & OCW3_SELECT) {
    if (value & OCW3_READ_REGISTER) read_isr = (value & OCW3_READ_ISR) != 0;
    return;
  }
  switch (value & OCW2_COMMAND) {
    case PIC_EOI:  // non-specific: ends the highest level in service
      for (int n = 0; n < 8; ++n) {
        if (isr & (1u << n)) {
          isr = static_cast<uint8_t>(isr & ~(1u << n));
          break;
        }
      }
      break;
    case OCW2_SPECIFIC_EOI: isr = static_cast<uint8_t>(isr & ~(1u << (value & OCW2_LEVEL))); break;
    default: break;  // rotation commands: not used on the PC
  }
}

void Pic8259::set_line(uint8_t irq, bool level) {
  const uint8_t bit = static_cast<uint8_t>(1u << (irq & 7));
  if (level) {
    if (!(lines & bit)) irr |= bit;  // rising edge
    lines |= bit;
  } else {
    irr = static_cast<uint8_t>(irr & ~bit);  // a request withdrawn before INTA is dropped
    lines = static_cast<uint8_t>(lines & ~bit);
  }
}

bool Pic8259::interrupt_pending() const { return highest_request(irr, imr, isr) >= 0; }

uint8_t Pic8259::acknowledge() {
  const int n = highest_request(irr, imr, isr);
  if (n < 0) return PIC_VECTOR_BASE + SPURIOUS_IRQ;  // spurious: IRQ 7's vector, nothing in service
  const uint8_t bit = static_cast<uint8_t>(1u << n);
  irr = static_cast<uint8_t>(irr & ~bit);
  isr |= bit;
  return static_cast<uint8_t>(PIC_VECTOR_BASE + n);
}

}  // namespace pc
