// Opening, closing and re-rating the serial link on the UART that port_settings names.
#pragma once

void serial_open();
void serial_close();
void serial_set_divisor();

void port_reset();
