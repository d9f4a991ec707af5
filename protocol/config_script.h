// The lines of orv.cfg sent to the modem after a successful download.
#pragma once

void run_config_script();
