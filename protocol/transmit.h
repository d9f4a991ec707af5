// The loader and code transfers and the reset pause between them.
#pragma once

#include <cstdint>

#include "control/status.h"

// Queue the stream's records through TxQueue, a few bytes waiting at a time, watching the receive
// queue for the modem's reports. 0 once every byte is queued, else the StatusCode that ended it.
StatusCode send_loader_image();
StatusCode send_code_image();
// A whole transfer with its phase line (and bar, in verbose mode) and the modem's verdict, under
// XON/XOFF. True only when the verdict is ST_DOWNLOAD_OK; the outcome is in run_status either way.
bool transmit_loader();
bool wait_for_modem_reset();  // the pause while the modem restarts; always true, run_status unchanged
bool transmit_code();
