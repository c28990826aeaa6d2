// Control surface of the device message store for tests and the harness.
// Every call acts on the device machine, whatever the calling thread's
// current machine, and changes the store the way another application on
// the device would: advise sinks hear of each change.
#pragma once

#include <device/mapi.h>

#include <string>
#include <string_view>
#include <vector>

namespace qb::mapi {

using EntryId = std::vector<BYTE>;

// Creates a message store (an account's store): the top of its message tree
// and, under it, "Inbox", "Outbox", "Sent Items", "Deleted Items" and
// "Drafts", named by the store properties PR_IPM_SUBTREE_ENTRYID,
// PR_CE_IPM_INBOX_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_SENTMAIL_ENTRYID,
// PR_IPM_WASTEBASKET_ENTRYID and PR_CE_IPM_DRAFTS_ENTRYID. An empty
// transport name leaves the store without PR_CE_TRANSPORT_NAME.
QB_API HRESULT CreateStore(std::u16string_view displayName, std::u16string_view transport, EntryId* store);

// Removes a store (an account's store) with all it holds.
QB_API HRESULT DeleteStore(const EntryId& store);

struct StoreRow {
    EntryId entryId;
    std::u16string displayName;
    std::u16string transport;
};
QB_API std::vector<StoreRow> ListStores();

// The entry identifier held by one of the store's folder properties.
QB_API HRESULT SpecialFolder(const EntryId& store, ULONG tag, EntryId* folder);

QB_API HRESULT CreateMessage(const EntryId& folder, const SPropValue* props, ULONG count, EntryId* message);
QB_API HRESULT SetMessageProps(const EntryId& message, const SPropValue* props, ULONG count);
QB_API HRESULT MoveMessage(const EntryId& message, const EntryId& destFolder);
QB_API HRESULT CopyMessage(const EntryId& message, const EntryId& destFolder, EntryId* copy);
QB_API HRESULT DeleteMessage(const EntryId& message);
// Adds an attachment with these properties; *num receives its number.
QB_API HRESULT AddAttachment(const EntryId& message, const SPropValue* props, ULONG count, ULONG* num);

// The messages of a folder, in the order of its contents table.
QB_API HRESULT ListMessages(const EntryId& folder, std::vector<EntryId>* messages);
// One property of a store, folder or message (exact tag); MAPI_E_NOT_FOUND
// when it has none. Strings come back as their bytes (UTF-16LE for
// PT_UNICODE), integers little-endian.
QB_API HRESULT ReadProp(const EntryId& object, ULONG tag, std::vector<BYTE>* bytes);
// The folder that holds a message.
QB_API HRESULT ParentOf(const EntryId& message, EntryId* folder);

}  // namespace qb::mapi
