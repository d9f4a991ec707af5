// The lines of orv.cfg sent to the modem after a successful download.
#pragma once

// Sends each line of orv.cfg, if there is one, ended by a carriage return, and shows the modem's
// replies. Runs to its end whatever the modem does; leaves run_status unchanged.
void run_config_script();
