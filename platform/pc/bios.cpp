// The BIOS interrupt handlers the program finds in the vector table and the keyboard services on
// top of the key buffer, written against platform.h so that every machine runs the same ones.
#include "platform/machine.h"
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

bool key_available() { return !pc::active_pc().key_buffer.empty(); }

uint8_t read_key() {
  platform::Machine& machine = platform::active_machine();
  pc::KeyBuffer& keys = machine.pc().key_buffer;
  if (keys.empty()) {
    machine.console().flush();  // whatever asks for the key is shown before the wait
    machine.key_awaited();
    machine.console_written();
  }
  while (keys.empty()) {
    if (machine.input_closed()) return 'N';  // end of input: no key can come any more
    machine.wait_for_interrupt();
  }
  return keys.take();
}
