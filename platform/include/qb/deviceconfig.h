// The device configuration manager behind CeProcessDeviceConfig, and its
// seeding for tests and the harness.
#pragma once

#include <desktop/rapi.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// ---- The device configuration manager -----------------------------------------------
// The device keeps a provisioning tree: characteristics (nested, each with
// a type) holding parms (name = value). It is stored in the device
// registry, so it lasts with the World.
//
// A document is processed in document order:
//   <characteristic type="T"> ... </characteristic>  descends into T (echoed)
//   <parm-query name="N"/>          answered as <parm name="N" value="V"/>, left
//                                   out of the answer when the parm does not exist
//   <characteristic-query type="T"/> answered with T's whole subtree (left out when missing)
//   <parm name="N" value="V"/>      sets the parm (creating the characteristics)
//   <noparm name="N"/>, <nocharacteristic type="T"/>  remove
// The answer is the document with the queries replaced, as UTF-16 text
// without an XML declaration. A text that is not a well-formed
// "wap-provisioningdoc", an unknown element, a characteristic type with a
// backslash or longer than 255 characters, or a parm name longer than 16383
// fails the whole call with E_INVALIDARG: the whole document is checked
// before anything is changed, and it is applied in one registry transaction.
// E-mail accounts (characteristics under "EMAIL2") get a message store of
// their own (device/cfgmgr.h). An account written again after the record
// of its store was lost (the device's registry made anew) takes the store
// of its transport and name that no account holds, rather than a second
// one beside it.

// Processes a document on the device (device code may call this too).
QB_API HRESULT ProcessDeviceConfig(std::u16string_view document, DWORD flags, std::u16string* answer);

// Seeding and reading the tree, for tests and the harness. `path` lists
// the characteristic types from the top ({u"Sync", u"Sources", guid, ...}).
QB_API HRESULT SetDeviceConfigParm(const std::vector<std::u16string>& path, std::u16string_view name,
                                   std::u16string_view value);
QB_API HRESULT GetDeviceConfigParm(const std::vector<std::u16string>& path, std::u16string_view name,
                                   std::u16string* value);
// Clears the whole tree (the e-mail accounts' stores go with it).
QB_API void ClearDeviceConfig();

// Managers differ on the removal of what is not there: this one removes
// nothing and answers success, unless told to refuse, as some devices'
// managers do: a document with a <nocharacteristic> of a characteristic the
// tree does not hold then fails whole with CONFIG_E_ENTRYNOTFOUND
// (device/cfgmgr.h), before anything changes.
QB_API void SetDeviceConfigRefusesMissing(bool refuse);

// Stands in for the configuration manager in the remote call (tests that
// need an answer the manager would never give). The responder answers true
// when it handled the document: *hr is the call's result and *answer the
// result document, or nullopt for a call that gives no document.
using DeviceConfigResponder =
    std::function<bool(std::u16string_view document, DWORD flags, HRESULT* hr, std::optional<std::u16string>* answer)>;
QB_API void SetDeviceConfigResponder(DeviceConfigResponder responder);

}  // namespace qb
