// The fixed PC hardware the program reaches besides its UART: the master 8259A interrupt controller,
// the keyboard controller and the interrupt vectors that matter here.
#pragma once

#include <cstdint>

constexpr uint16_t PIC_COMMAND = 0x20;  // OCW2/OCW3; reads IRR or ISR
constexpr uint16_t PIC_MASK = 0x21;     // OCW1: interrupt mask register, bit n masks IRQ n
constexpr uint8_t PIC_EOI = 0x20;       // OCW2: non-specific end of interrupt
constexpr uint8_t PIC_VECTOR_BASE = 8;  // IRQ n arrives through vector 8 + n

constexpr uint16_t KBC_DATA = 0x60;
constexpr uint16_t KBC_STATUS = 0x64;
constexpr uint8_t KBC_STATUS_OBF = 0x01;  // output buffer full: a byte waits at KBC_DATA

constexpr uint8_t IRQ_TIMER = 0;
constexpr uint8_t IRQ_KEYBOARD = 1;

constexpr uint8_t VECTOR_TIMER = 0x08;      // BIOS timer interrupt (IRQ 0)
constexpr uint8_t VECTOR_KEYBOARD = 0x09;   // IRQ 1
constexpr uint8_t VECTOR_USER_TICK = 0x1C;  // called by the BIOS timer interrupt

// The PC timer: 1.193182 MHz input clock divided by 65536, about 18.2065 ticks a second.
constexpr uint32_t PIT_CLOCK_HZ = 1193182;
constexpr uint32_t PIT_TICK_DIVISOR = 65536;

// The standard serial ports COM 1 to 4: the UART's base address and the IRQ line its adapter
// drives. COM 2 is where the program looks when nothing else is said.
struct ComPort {
  uint16_t base_address;
  uint8_t irq;
};
constexpr ComPort COM_PORTS[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
constexpr uint8_t COM_DEFAULT = 2;
constexpr uint16_t COM2_BASE = COM_PORTS[COM_DEFAULT - 1].base_address;
constexpr uint8_t COM2_IRQ = COM_PORTS[COM_DEFAULT - 1].irq;
