// The hidden credits page (/ORV).
#pragma once

#include "control/status.h"

// The maker's copyright line: under the banner and on the credits page.
inline constexpr char MAKER_COPYRIGHT[] =
    "Copyright (C) Orvandel Corporation 1996-1998.  All Rights Reserved.";

// Given the argument from its option letter on; always ST_DONE.
StatusCode show_credits(const char* text);
