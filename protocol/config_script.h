// The lines of orv.cfg sent to the modem after a successful download.
#pragma once

// A file too large for a few lines of modem commands is not sent; one of these lines says why, on
// standard error.
constexpr char CONFIG_TOO_MANY_CHARACTERS_LINE[] =
    "mfw: orv.cfg is over 4096 characters: no file of modem commands, not sent";
constexpr char CONFIG_TOO_MANY_BYTES_LINE[] =
    "mfw: orv.cfg is over 8192 bytes: no file of modem commands, not sent";

// Sends each line of orv.cfg, if there is one, ended by a carriage return, and shows the modem's
// replies. Runs to its end whatever the modem does; leaves run_status unchanged.
void run_config_script();
