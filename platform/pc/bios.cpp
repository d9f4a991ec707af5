// The BIOS interrupt handlers the program finds in the vector table, written against platform.h so
// that every machine runs the same ones.
#include "platform/pc/pc.h"

#include "platform/pc_ports.h"
#include "platform/platform.h"

namespace pc {

void bios_timer_interrupt() {
  call_previous_handler(active_pc().vectors[VECTOR_USER_TICK].load());
  port_out(PIC_COMMAND, PIC_EOI);
}

void bios_keyboard_interrupt() {
  if (port_in(KBC_STATUS) & KBC_STATUS_OBF) {
    active_pc().key_buffer.put(port_in(KBC_DATA));  // a full buffer drops the key (the BIOS beeps)
  }
  port_out(PIC_COMMAND, PIC_EOI);
}

void bios_user_tick() {}

void bios_unexpected_interrupt() { port_out(PIC_COMMAND, PIC_EOI); }

}  // namespace pc
