// The device's configuration manager as device code calls it: one
// provisioning document in, the result document out.
//
// It is the same manager the desktop reaches over the remote API
// (qb/deviceconfig.h describes the documents it takes, the provisioning tree,
// and qb::SetDeviceConfigResponder, which answers here too). E-mail
// accounts: a characteristic under "EMAIL2" is an account named by its
// identifier; writing one with its parms "SERVICENAME" and "SERVICETYPE"
// gives it a message store of device MAPI (display name SERVICENAME,
// transport name SERVICETYPE) unless it has one, and a nocharacteristic of
// it removes the account's store with it.
//
// Failure injection: "DMProcessConfigXML" (an HRESULT).
#pragma once

#include <win/types.h>

// Flags of DMProcessConfigXML.
#ifndef CFGFLAG_PROCESS
#define CFGFLAG_PROCESS 0x0001
#define CFGFLAG_METADATA 0x0002
#endif

// A document named a characteristic the manager does not have (a manager
// may answer this to the removal of one that is not there).
#ifndef CONFIG_E_ENTRYNOTFOUND
#define CONFIG_E_ENTRYNOTFOUND QB_HR(0x80042004)
#endif

extern "C" {
// Processes `document` (CFGFLAG_PROCESS only). *result receives the result
// document, allocated with new WCHAR[] (the caller frees it with delete[]),
// or NULL when the call gives none; it is NULL on failure.
QB_API HRESULT DMProcessConfigXML(LPCWSTR document, DWORD flags, LPWSTR* result);
}
