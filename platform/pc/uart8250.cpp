// 8250/16450 UART without FIFO. THR feeds the shift register (TSR); the machine times each character
// and calls shift_complete() when its stop bit ends. RBR holds one received byte.
#include "platform/pc/pc.h"

#include "platform/uart_regs.h"

namespace pc {

namespace {
constexpr uint8_t LSR_ERRORS = UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;
constexpr uint8_t MSR_DELTAS = UART_MSR_DCTS | UART_MSR_DDSR | UART_MSR_TERI | UART_MSR_DDCD;
constexpr uint8_t MSR_LINES = UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI | UART_MSR_DCD;
constexpr uint8_t IER_WRITABLE = UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI | UART_IER_MSI;
}  // namespace

uint8_t Uart8250::read(uint8_t offset) {
  const bool dlab = (lcr & UART_LCR_DLAB) != 0;
  uint8_t value = 0xFF;
  switch (offset & 7) {
    case UART_RX:
      if (dlab) return dll;
      value = rbr;
      lsr &= static_cast<uint8_t>(~UART_LSR_DR);
      break;
    case UART_IER: return dlab ? dlm : ier;
    case UART_IIR:
      value = iir;
      // Reading the IIR that reports THR empty is what acknowledges it.
      if ((iir & (UART_IIR_NO_INT | UART_IIR_ID)) == UART_IIR_THRI) thre_pending = false;
      break;
    case UART_LCR: return lcr;
    case UART_MCR: return mcr;
    case UART_LSR:
      value = lsr;
      lsr &= static_cast<uint8_t>(~LSR_ERRORS);
      break;
    case UART_MSR:
      value = msr;
      msr &= static_cast<uint8_t>(~MSR_DELTAS);
      break;
    case UART_SCR: return scr;
  }
  update_iir();
  return value;
}

void Uart8250::write(uint8_t offset, uint8_t value) {
  const bool dlab = (lcr & UART_LCR_DLAB) != 0;
  const uint32_t frame_before = frame();
  switch (offset & 7) {
    case UART_TX:
      if (dlab) {
        dll = value;
        break;
      }
      // A byte written while THR is still full replaces it, as on the chip.
      thr = value;
      thr_full = true;
      thre_pending = false;
      lsr &= static_cast<uint8_t>(~(UART_LSR_THRE | UART_LSR_TEMT));
      if (!tsr_busy) start_shift();
      break;
    case UART_IER: {
      if (dlab) {
        dlm = value;
        break;
      }
      const uint8_t enabled = static_cast<uint8_t>(value & ~ier & UART_IER_THRI);
      ier = value & IER_WRITABLE;
      // Enabling the THR-empty interrupt while THR is empty raises it at once.
      if (enabled && (lsr & UART_LSR_THRE)) thre_pending = true;
      break;
    }
    case UART_FCR: return;  // no FIFO on this chip: the write is accepted and changes nothing
    case UART_LCR: lcr = value; break;
    case UART_MCR:
      mcr = value & 0x1F;  // bits 5-7 do not exist
      return;              // OUT2 gates the IRQ line: irq_output() reads it
    case UART_LSR:
    case UART_MSR: return;  // read-only
    case UART_SCR: scr = value; return;
  }
  update_iir();
  if (line_ && frame() != frame_before) line_->frame_changed();
}

uint32_t Uart8250::frame() const { return static_cast<uint32_t>(divisor()) << 8 | (lcr & ~UART_LCR_DLAB); }

void Uart8250::start_shift() {
  tsr = thr;
  thr_full = false;
  tsr_busy = true;
  lsr |= UART_LSR_THRE;
  thre_pending = true;
  if (line_) line_->shift_started(tsr);
}

void Uart8250::shift_complete() {
  tsr_busy = false;
  if (thr_full) {
    start_shift();
  } else {
    lsr |= UART_LSR_TEMT;
  }
  update_iir();
}

void Uart8250::receive(uint8_t byte, bool framing_error) {
  if (lsr & UART_LSR_DR) lsr |= UART_LSR_OE;
  rbr = byte;
  lsr |= UART_LSR_DR;
  if (framing_error) lsr |= UART_LSR_FE;
  update_iir();
}

void Uart8250::set_modem_inputs(uint8_t lines) {
  lines &= MSR_LINES;
  const uint8_t changed = static_cast<uint8_t>(lines ^ (msr & MSR_LINES));
  uint8_t deltas = 0;
  if (changed & UART_MSR_CTS) deltas |= UART_MSR_DCTS;
  if (changed & UART_MSR_DSR) deltas |= UART_MSR_DDSR;
  if (changed & UART_MSR_DCD) deltas |= UART_MSR_DDCD;
  if ((changed & UART_MSR_RI) && !(lines & UART_MSR_RI)) deltas |= UART_MSR_TERI;  // trailing edge
  msr = static_cast<uint8_t>((msr & MSR_DELTAS) | deltas | lines);
  update_iir();
}

bool Uart8250::rbr_free() const { return (lsr & UART_LSR_DR) == 0; }

bool Uart8250::intr() const { return (iir & UART_IIR_NO_INT) == 0; }

bool Uart8250::irq_output() const { return intr() && (mcr & UART_MCR_OUT2); }

uint16_t Uart8250::divisor() const { return static_cast<uint16_t>(dlm << 8 | dll); }

uint32_t Uart8250::half_bits_per_character() const {
  const uint32_t data = 5u + (lcr & UART_LCR_WLEN_MASK);
  const uint32_t parity = (lcr & UART_LCR_PARITY) ? 1 : 0;
  uint32_t stop_halves = 2;
  if (lcr & UART_LCR_STOP) stop_halves = data == 5 ? 3 : 4;  // 1.5 stop bits with 5 data bits
  return 2 * (1 + data + parity) + stop_halves;
}

uint32_t Uart8250::bits_per_character() const { return (half_bits_per_character() + 1) / 2; }

uint64_t Uart8250::character_time_ns() const { return character_time(divisor(), half_bits_per_character()); }

bool Uart8250::transmitter_empty() const { return !thr_full && !tsr_busy; }

// The chip reports one cause at a time, highest priority first.
void Uart8250::update_iir() {
  if ((ier & UART_IER_RLSI) && (lsr & LSR_ERRORS)) {
    iir = UART_IIR_RLSI;
  } else if ((ier & UART_IER_RDI) && (lsr & UART_LSR_DR)) {
    iir = UART_IIR_RDI;
  } else if ((ier & UART_IER_THRI) && thre_pending) {
    iir = UART_IIR_THRI;
  } else if ((ier & UART_IER_MSI) && (msr & MSR_DELTAS)) {
    iir = UART_IIR_MSI;
  } else {
    iir = UART_IIR_NO_INT;
  }
}

}  // namespace pc
