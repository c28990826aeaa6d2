/*
 * Starts a block with its plain C struct cleared.
 */
#include "VTimeZone.h"

#include <cstring>

// Without this, tzi's fields would hold indeterminate values.
CVTimeZone::CVTimeZone() { std::memset(&tzi, 0, sizeof tzi); }
