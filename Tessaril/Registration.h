// The provider's own registry entries: the key of each object type under
// HKEY_LOCAL_MACHINE "Windows CE Services\Synchronization\Objects", whose
// "Store" value names this library for the device's synchronization manager.
#pragma once

#include <win/types.h>

// Registers "Message", "Address" and "Dayvex" with the library's path.
// E_FAIL when the Objects key cannot be opened.
HRESULT RegisterObjectTypes(HMODULE hModule);
// Removes the three keys with everything below them; always S_OK.
HRESULT UnregisterObjectTypes();
