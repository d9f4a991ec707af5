// The settings printout and the Y/N prompt before the port is taken over.
#pragma once

#include "control/status.h"

StatusCode confirm_settings();  // ST_PROCEED or ST_USER_ABORT
