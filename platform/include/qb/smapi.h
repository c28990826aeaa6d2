// What tests count of Simple MAPI.
#pragma once

#include <desktop/smapi.h>

namespace qb {
// Sessions open now (tests check that callers log off).
QB_API size_t SimpleMapiSessionCount();
// Blocks handed out by MAPIReadMail and not yet freed.
QB_API size_t SimpleMapiLiveBuffers();
}  // namespace qb
