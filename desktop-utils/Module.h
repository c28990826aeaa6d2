// The library's own module handle (its string table and its folder).
#pragma once

#include <win/types.h>

HINSTANCE ThisModule();
