// The loader and code transfers and the reset pause between them.
#pragma once

#include <cstdint>

#include "control/status.h"

StatusCode send_loader_image();  // 0 once every byte is queued, else a StatusCode
StatusCode send_code_image();
bool transmit_loader();
bool wait_for_modem_reset();
bool transmit_code();
