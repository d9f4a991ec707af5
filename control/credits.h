// The hidden credits page (/ORV).
#pragma once

#include "control/status.h"

// Given the argument from its option letter on; always ST_DONE.
StatusCode show_credits(const char* text);
