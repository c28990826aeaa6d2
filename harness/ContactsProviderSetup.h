// The contacts provider (Contavo) made ready on the desktop: the address
// book installed, the provider and its libraries in place and registered,
// and the "Address" type enabled in the partnership of a device. The
// partnership and the mail provider's libraries come first
// (InstallMailProvider).
#pragma once

#include <win/types.h>

namespace qb::harness {

HRESULT InstallContactsProvider(DWORD deviceId);
extern const char* const kContactsObjectType;

}  // namespace qb::harness
