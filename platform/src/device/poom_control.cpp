// Pocket Outlook's control surface (qb::poom).
#include <device/poomstore.h>

#include "device/poom_store.h"

namespace qb::poom {

using poomimpl::PoomStore;
using poomimpl::PropMap;
using poomimpl::PropValue;

namespace {

// Changes of the control surface come from application 0, which no
// application object ever is.
constexpr ULONG kAnotherApplication = 0;

PoomStore& DeviceStore() { return Device().State<PoomStore>(); }

// Sorts the properties into puts and deletes, keyed by property id without the type, so a later
// put of the same id replaces an earlier one. It stops at the first bad entry and may leave the
// outputs half filled; callers discard them on failure.
HRESULT Convert(const CEPROPVAL* props, WORD count, PropMap* puts, std::set<WORD>* deletes) {
    if (count && !props) return E_INVALIDARG;
    for (WORD i = 0; i < count; ++i) {
        WORD pid = PropIdFromPropID(props[i].propid);
        if (props[i].wFlags & CEDB_PROPDELETE) {
            // CreateItem passes null here, since a new item has nothing to delete.
            if (!deletes) return E_INVALIDARG;
            deletes->insert(pid);
            continue;
        }
        CEPROPVAL v = props[i];
        bool stream = TypeFromPropID(v.propid) == CEVT_PIM_STREAM;
        // ToPropValue is given a stream as a blob: the high word, the property id, is kept and the
        // low word, the type, is swapped. The stream type is put back on the result below.
        if (stream) v.propid = (v.propid & 0xFFFF0000u) | CEVT_BLOB;
        PropValue value;
        HRESULT hr = poomimpl::ToPropValue(v, &value);
        if (FAILED(hr)) return hr;
        if (stream) value.type = CEVT_PIM_STREAM;
        (*puts)[pid] = std::move(value);
    }
    return S_OK;
}

}  // namespace

HRESULT CreateItem(int folder, const CEPROPVAL* props, WORD count, CEOID* oid) {
    if (!poomimpl::IsDefaultFolder(folder) || !oid) return E_INVALIDARG;
    MachineScope scope(Device());
    poomimpl::ItemData item;
    item.folder = folder;
    HRESULT hr = Convert(props, count, &item.props, nullptr);
    return FAILED(hr) ? hr : DeviceStore().Insert(kAnotherApplication, item, oid);
}

HRESULT SetItemProps(CEOID oid, const CEPROPVAL* props, WORD count) {
    MachineScope scope(Device());
    poomimpl::ItemChange change;
    HRESULT hr = Convert(props, count, &change.puts, &change.deletes);
    // Update is reached only when the whole array converted, so a bad entry changes nothing in the
    // store.
    return FAILED(hr) ? hr : DeviceStore().Update(kAnotherApplication, oid, change);
}

HRESULT DeleteItem(CEOID oid) {
    MachineScope scope(Device());
    return DeviceStore().Remove(kAnotherApplication, oid);
}

HRESULT ListItems(int folder, std::vector<CEOID>* oids) {
    if (!poomimpl::IsDefaultFolder(folder) || !oids) return E_INVALIDARG;
    MachineScope scope(Device());
    return DeviceStore().List(folder, oids);
}

HRESULT FolderOf(CEOID oid, int* folder) {
    if (!folder) return E_INVALIDARG;
    MachineScope scope(Device());
    // The null third argument asks for the folder without the properties.
    return DeviceStore().Load(oid, folder, nullptr);
}

HRESULT ReadItemProp(CEOID oid, CEPROPID prop, std::vector<BYTE>* bytes) {
    if (!bytes) return E_INVALIDARG;
    MachineScope scope(Device());
    int folder = 0;
    PropMap props;
    HRESULT hr = DeviceStore().Load(oid, &folder, &props);
    if (FAILED(hr)) return hr;
    auto it = props.find(PropIdFromPropID(prop));
    // The type must match as well as the id: a value stored as CEVT_PIM_STREAM is not found when
    // asked for as CEVT_BLOB. *bytes is left untouched on failure.
    if (it == props.end() || it->second.type != TypeFromPropID(prop)) return STG_E_FILENOTFOUND;
    *bytes = it->second.bytes;
    return S_OK;
}

}  // namespace qb::poom
