// The COM objects of device MAPI: thin wrappers that name one object of the
// engine and turn each call into engine operations.
#pragma once

#include "device/mapi_engine.h"

#include <atomic>

namespace qb::devmapi {

// Hands out the object of a store, folder or message as the interface asked
// for (the object's own interface when lpInterface is null).
HRESULT WrapObject(Engine& engine, const ObjectInfo& o, LPCIID lpInterface, ULONG* objType, IUnknown** out);

// Registers an advise sink for `owner`. With a store (scope), a null entry
// identifier means that store and others must lie in it; without one (a
// session), a null entry identifier means every store.
HRESULT AdviseSink(Engine& engine, ULONGLONG scope, ULONG cbEntryID, LPENTRYID lpEntryID, ULONG mask,
                   LPMAPIADVISESINK sink, const void* owner, ULONG* connection);

// Opens a table over the rows of one kind.
enum class TableKind { Stores, Contents, Hierarchy, Attachments, Recipients };
HRESULT OpenTable(Engine& engine, TableKind kind, const ObjectInfo& parent, LPMAPITABLE* out);

// A stream over one property's bytes; `owner` (counted by the stream, may
// be null) is the message object whose change a Commit is (ChangeOwnerScope).
HRESULT OpenPropStream(Engine& engine, const ObjectInfo& o, ULONG tag, ULONG flags, IMessage* owner, IStream** out);

}  // namespace qb::devmapi
