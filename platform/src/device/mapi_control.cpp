// The device message store's control surface (qb::mapi).
#include <device/mapistore.h>

#include "device/mapi_engine.h"

namespace qb::mapi {

using devmapi::Engine;
using devmapi::ObjectInfo;
using devmapi::StoredValue;

namespace {

Engine& DeviceEngine() { return Device().State<Engine>(); }

// A type of 0 accepts any kind of object. An identifier that names an object of another kind is
// answered as an invalid identifier, not as a missing object.
HRESULT Resolve(Engine& e, const EntryId& id, ULONG type, ObjectInfo* o) {
    HRESULT hr = e.Resolve(static_cast<ULONG>(id.size()), id.data(), o);
    if (FAILED(hr)) return hr;
    return type && o->type != type ? MAPI_E_INVALID_ENTRYID : S_OK;
}

// Values are appended in the order given, so an index in the engine's problem list is also the
// index in props. The first value that cannot be converted ends the call.
HRESULT Convert(const SPropValue* props, ULONG count, std::vector<StoredValue>* out) {
    if (count && !props) return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < count; ++i) {
        StoredValue v;
        HRESULT hr = devmapi::ToStored(props[i], &v);
        if (FAILED(hr)) return hr;
        out->push_back(std::move(v));
    }
    return S_OK;
}

// The engine answers success and lists the properties it refused. This surface has a single result
// to give, so the first refusal becomes the answer, although the other properties may have been
// written.
HRESULT FirstProblem(HRESULT hr, const std::vector<devmapi::Problem>& problems) {
    return SUCCEEDED(hr) && !problems.empty() ? problems.front().scode : hr;
}

}  // namespace

HRESULT CreateStore(std::u16string_view displayName, std::u16string_view transport, EntryId* store) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo o;
    HRESULT hr = e.CreateStore(displayName, transport, &o);
    if (SUCCEEDED(hr) && store) *store = e.EntryId(o);
    return hr;
}

HRESULT DeleteStore(const EntryId& store) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo st;
    HRESULT hr = Resolve(e, store, MAPI_STORE, &st);
    return FAILED(hr) ? hr : e.DeleteStore(st.id);
}

std::vector<StoreRow> ListStores() {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    std::vector<StoreRow> rows;
    for (ULONGLONG id : e.Stores()) {
        // Built by hand because EntryId reads only the id, store and type, and a store row is its
        // own store.
        ObjectInfo o{id, id, MAPI_STORE, 0, 0};
        StoreRow row;
        row.entryId = e.EntryId(o);
        std::vector<BYTE> b;
        // A property that is not there leaves the field empty. The transport is one such case, as
        // the engine stores none when the name was empty.
        if (SUCCEEDED(e.ReadProp(o, PR_DISPLAY_NAME_W, &b))) row.displayName = devmapi::ToU16(b);
        if (SUCCEEDED(e.ReadProp(o, PR_CE_TRANSPORT_NAME, &b))) row.transport = devmapi::ToU16(b);
        rows.push_back(std::move(row));
    }
    return rows;
}

HRESULT SpecialFolder(const EntryId& store, ULONG tag, EntryId* folder) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo st;
    HRESULT hr = Resolve(e, store, MAPI_STORE, &st);
    if (FAILED(hr)) return hr;
    // The store keeps each special folder's entry identifier as the value of a property, so the
    // bytes read are the identifier itself.
    return e.ReadProp(st, tag, folder);
}

HRESULT CreateMessage(const EntryId& folder, const SPropValue* props, ULONG count, EntryId* message) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo f, m;
    std::vector<StoredValue> values;
    HRESULT hr = Resolve(e, folder, MAPI_FOLDER, &f);
    // Converted before anything is created, so a bad property leaves no message behind. Computed
    // properties are skipped by the engine here, whereas SetMessageProps answers them with an
    // error.
    if (SUCCEEDED(hr)) hr = Convert(props, count, &values);
    if (SUCCEEDED(hr)) hr = e.CreateMessage(f, values, &m);
    if (SUCCEEDED(hr) && message) *message = e.EntryId(m);
    return hr;
}

HRESULT SetMessageProps(const EntryId& message, const SPropValue* props, ULONG count) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo m;
    std::vector<StoredValue> values;
    HRESULT hr = Resolve(e, message, MAPI_MESSAGE, &m);
    if (SUCCEEDED(hr)) hr = Convert(props, count, &values);
    std::vector<devmapi::Problem> problems;
    if (SUCCEEDED(hr)) hr = e.SetProps(m, values, &problems);
    return FirstProblem(hr, problems);
}

namespace {
HRESULT CopyOrMove(const EntryId& message, const EntryId& destFolder, bool move, EntryId* copy) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo m, dest, src;
    HRESULT hr = Resolve(e, message, MAPI_MESSAGE, &m);
    if (SUCCEEDED(hr)) hr = Resolve(e, destFolder, MAPI_FOLDER, &dest);
    if (FAILED(hr)) return hr;
    // The engine acts only on messages that are in the named source folder, so the message's
    // present parent is passed as that folder.
    if (!e.Lookup(m.parent, &src)) return MAPI_E_NOT_FOUND;
    std::vector<ObjectInfo> copies;
    hr = e.CopyMessages(src, {m}, dest, move, &copies);
    // No copy comes back for a move, nor when the message had left the folder by then, which is a
    // partial completion and still counts as success.
    if (SUCCEEDED(hr) && copy && !copies.empty()) *copy = e.EntryId(copies.front());
    return hr;
}
}  // namespace

// A move keeps the row and its store, so the message's identifier stays valid and there is no new
// one to return.
HRESULT MoveMessage(const EntryId& message, const EntryId& destFolder) {
    return CopyOrMove(message, destFolder, true, nullptr);
}

HRESULT CopyMessage(const EntryId& message, const EntryId& destFolder, EntryId* copy) {
    return CopyOrMove(message, destFolder, false, copy);
}

HRESULT DeleteMessage(const EntryId& message) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo m, f;
    HRESULT hr = Resolve(e, message, MAPI_MESSAGE, &m);
    if (FAILED(hr)) return hr;
    if (!e.Lookup(m.parent, &f)) return MAPI_E_NOT_FOUND;
    return e.DeleteMessages(f, {m});
}

HRESULT AddAttachment(const EntryId& message, const SPropValue* props, ULONG count, ULONG* num) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo m, a;
    std::vector<StoredValue> values;
    HRESULT hr = Resolve(e, message, MAPI_MESSAGE, &m);
    if (SUCCEEDED(hr)) hr = Convert(props, count, &values);
    if (SUCCEEDED(hr)) hr = e.CreateAttach(m, &a);
    std::vector<devmapi::Problem> problems;
    if (SUCCEEDED(hr)) hr = FirstProblem(e.SetProps(a, values, &problems), problems);
    // The number is given only when every property was accepted.
    if (SUCCEEDED(hr) && num) *num = a.num;
    return hr;
}

HRESULT ListMessages(const EntryId& folder, std::vector<EntryId>* messages) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo f;
    HRESULT hr = Resolve(e, folder, MAPI_FOLDER, &f);
    if (FAILED(hr)) return hr;
    messages->clear();
    // Messages share the number 0, so they come in the order of their row ids. One that has gone
    // since the listing is left out.
    for (ULONGLONG id : e.Children(f.id, MAPI_MESSAGE)) {
        ObjectInfo m;
        if (e.Lookup(id, &m)) messages->push_back(e.EntryId(m));
    }
    return S_OK;
}

HRESULT ReadProp(const EntryId& object, ULONG tag, std::vector<BYTE>* bytes) {
    MachineScope scope(Device());
    Engine& e = DeviceEngine();
    ObjectInfo o;
    HRESULT hr = Resolve(e, object, 0, &o);
    if (FAILED(hr)) return hr;
    // The tag must match the stored one in its type as well; otherwise the answer is
    // MAPI_E_NOT_FOUND.
    return e.ReadProp(o, tag, bytes);
}

// The parent is computed from the message's row at each call, so it is right after a move too.
HRESULT ParentOf(const EntryId& message, EntryId* folder) {
    return ReadProp(message, PR_PARENT_ENTRYID, folder);
}

}  // namespace qb::mapi
