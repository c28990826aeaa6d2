// Control surface of Pocket Outlook's item store for tests and the harness.
// Every call acts on the device machine, whatever the calling thread's
// current machine, and changes items the way another application would:
// every application with notifications on for the folder hears of it.
#pragma once

#include <device/poom.h>

#include <vector>

namespace qb::poom {

// A new item in a default folder (olFolderContacts, olFolderCalendar,
// olFolderTasks) with these properties (CEVT_PIM_STREAM values as BLOBs).
QB_API HRESULT CreateItem(int folder, const CEPROPVAL* props, WORD count, CEOID* oid);
// Puts (or, with CEDB_PROPDELETE, removes) properties of an item, as one save.
QB_API HRESULT SetItemProps(CEOID oid, const CEPROPVAL* props, WORD count);
QB_API HRESULT DeleteItem(CEOID oid);
// The items of a default folder, in OID order.
QB_API HRESULT ListItems(int folder, std::vector<CEOID>* oids);
// The folder that holds an item; POOM_E_ITEM_NOT_FOUND when there is none.
QB_API HRESULT FolderOf(CEOID oid, int* folder);
// One property of an item as stored (strings as UTF-16LE bytes without the
// terminator); STG_E_FILENOTFOUND when the item has no such value.
QB_API HRESULT ReadItemProp(CEOID oid, CEPROPID prop, std::vector<BYTE>* bytes);

}  // namespace qb::poom
