// Pocket Outlook's objects: the application, its folders, their item
// collections, the items and their property streams.
#include "device/poom_store.h"

#include <qb/com.h>
#include <win/automation.h>
#include <win/files.h>
#include <win/oleauto.h>
#include <win/time.h>

#include <cstring>
#include <optional>

extern "C" QB_API const CLSID CLSID_Application = {0x05058F23, 0x20BE, 0x11D2, {0x8F, 0x18, 0x00, 0x00, 0xF8, 0x7A, 0x43, 0x35}};
extern "C" QB_API const IID IID_IPOutlookApp2 = {0xAF7D0DC7, 0x3D35, 0x424B, {0xAA, 0x60, 0x27, 0xA3, 0x8B, 0x8B, 0x62, 0x9E}};
extern "C" QB_API const IID IID_IItem = {0xFB8998D0, 0x38F0, 0x4D12, {0xAC, 0x56, 0x4E, 0xC8, 0xFC, 0xE9, 0xF3, 0xD5}};
extern "C" QB_API const IID IID_IAppointment = {0x5B43F691, 0x202C, 0x11D2, {0x8F, 0x18, 0x00, 0x00, 0xF8, 0x7A, 0x43, 0x35}};
// Interfaces whose identifiers no caller names: ours.
extern "C" QB_API const IID IID_IPOutlookApp = {0x3c0e8f5a, 0x61d4, 0x4b0e, {0x9a, 0x2f, 0x10, 0x7c, 0x5e, 0x21, 0x84, 0x01}};
extern "C" QB_API const IID IID_IFolder = {0x3c0e8f5a, 0x61d4, 0x4b0e, {0x9a, 0x2f, 0x10, 0x7c, 0x5e, 0x21, 0x84, 0x02}};
extern "C" QB_API const IID IID_IPOutlookItemCollection = {0x3c0e8f5a, 0x61d4, 0x4b0e, {0x9a, 0x2f, 0x10, 0x7c, 0x5e, 0x21, 0x84, 0x03}};

namespace qb::poomimpl {

namespace {

constexpr DATE kNullDate = 949998.0;  // 1 January 4501: Pocket Outlook's "no date"

int FolderOfItemType(int olItem) {
    switch (olItem) {
    case olAppointmentItem: return olFolderCalendar;
    case olContactItem: return olFolderContacts;
    case olTaskItem: return olFolderTasks;
    default: return 0;
    }
}
int ItemTypeOfFolder(int folder) {
    switch (folder) {
    case olFolderCalendar: return olAppointmentItem;
    case olFolderContacts: return olContactItem;
    default: return olTaskItem;
    }
}

// Our objects have no type information; late binding is not offered.
template <class I>
class NoDispatch : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo) *pctinfo = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
        if (pp) *pp = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
};

class Item;

// A stream over one property of an item; written bytes reach the item at Commit.
class PropStream final : public devstores::BufferStream {
public:
    PropStream(Item* item, CEPROPID prop, std::vector<BYTE> bytes, bool writable);
    ~PropStream() override;

protected:
    HRESULT Store(const std::vector<BYTE>& bytes) override;

private:
    Item* item_;
    CEPROPID prop_;
};

// One contact, appointment or task as an application holds it: the values
// read from the store plus what was put since the last Save.
class Item final : public ComObject<NoDispatch<IItem>, NoDispatch<IAppointment>> {
public:
    Item(PoomStore& store, ULONG app, int folder, CEOID oid, PropMap props)
        : store_(store), app_(app), folder_(folder), oid_(oid), props_(std::move(props)), created_(oid == 0) {}

    // The interface an application hands out for this item.
    IDispatch* Primary() {
        if (folder_ == olFolderCalendar) return static_cast<IAppointment*>(this);
        return static_cast<IItem*>(this);
    }

    // ---- IItem ----
    STDMETHODIMP GetProps(const CEPROPID* ids, ULONG flags, WORD count, CEPROPVAL** buffer, ULONG* size,
                          HANDLE heap) override {
        QB_RETURN_IF_INJECTED("IItem::GetProps");
        std::lock_guard<std::mutex> lock(mutex_);
        return PackProps(ids, count, flags, buffer, size, heap, [&](CEPROPID id) -> const PropValue* {
            auto it = props_.find(PropIdFromPropID(id));
            return it == props_.end() ? nullptr : &it->second;
        });
    }

    STDMETHODIMP SetProps(ULONG, WORD count, CEPROPVAL* vals) override {
        if (count && !vals) return E_INVALIDARG;
        QB_RETURN_IF_INJECTED("IItem::SetProps");
        std::vector<std::pair<WORD, std::optional<PropValue>>> changes;
        for (WORD i = 0; i < count; ++i) {
            WORD pid = PropIdFromPropID(vals[i].propid);
            if (vals[i].wFlags & CEDB_PROPDELETE) {
                changes.emplace_back(pid, std::nullopt);
                continue;
            }
            PropValue v;
            HRESULT hr = ToPropValue(vals[i], &v);
            if (FAILED(hr)) return hr;  // nothing is put when one value is bad
            changes.emplace_back(pid, std::move(v));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        for (auto& [pid, v] : changes) Put(pid, std::move(v));
        return S_OK;
    }

    STDMETHODIMP Save() override {
        QB_RETURN_IF_INJECTED("IItem::Save");
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        HRESULT hr = S_OK;
        if (oid_ == 0) {
            hr = store_.Insert(app_, folder_, props_, &oid_);
        } else if (created_ || !changed_.empty()) {
            PropMap puts;
            std::set<WORD> deletes;
            for (WORD pid : changed_) {
                auto it = props_.find(pid);
                if (it != props_.end())
                    puts[pid] = it->second;
                else
                    deletes.insert(pid);
            }
            hr = store_.Update(app_, oid_, puts, deletes);
        }
        if (SUCCEEDED(hr)) {
            created_ = false;
            changed_.clear();
        }
        return hr;
    }

    STDMETHODIMP Delete() override {
        QB_RETURN_IF_INJECTED("IItem::Delete");
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        if (oid_ != 0) {
            HRESULT hr = store_.Remove(app_, oid_);
            if (FAILED(hr)) return hr;
        }
        deleted_ = true;
        return S_OK;
    }

    STDMETHODIMP OpenProperty(CEPROPID prop, DWORD mode, IStream** stream) override {
        if (!stream) return E_INVALIDARG;
        *stream = nullptr;
        WORD type = TypeFromPropID(prop);
        if (type != CEVT_PIM_STREAM && type != CEVT_BLOB && type != CEVT_LPWSTR) return E_INVALIDARG;
        if (!(mode & (GENERIC_READ | GENERIC_WRITE))) return E_INVALIDARG;
        QB_RETURN_IF_INJECTED("IItem::OpenProperty");
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        std::vector<BYTE> bytes;
        auto it = props_.find(PropIdFromPropID(prop));
        bool held = it != props_.end() && it->second.type == type;
        if (!(mode & GENERIC_WRITE) && !held) return STG_E_FILENOTFOUND;
        if ((mode & GENERIC_READ) && held) bytes = it->second.bytes;
        *stream = new PropStream(this, prop, std::move(bytes), (mode & GENERIC_WRITE) != 0);
        return S_OK;
    }

    STDMETHODIMP get_Oid(CEOID* oid) override {
        if (!oid) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        *oid = oid_;
        return S_OK;
    }

    STDMETHODIMP get_DefaultItemType(int* type) override {
        if (!type) return E_INVALIDARG;
        *type = ItemTypeOfFolder(folder_);
        return S_OK;
    }

    // A committed stream reaches the store at once: a new item is stored by
    // it (its Save still follows), a stored one changes.
    HRESULT CommitStream(CEPROPID prop, const std::vector<BYTE>& bytes) {
        QB_RETURN_IF_INJECTED("IItem::CommitStream");
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        WORD pid = PropIdFromPropID(prop);
        PropValue v{TypeFromPropID(prop), bytes};
        PropMap before = props_;
        if (bytes.empty())
            props_.erase(pid);
        else
            props_[pid] = v;
        HRESULT hr;
        if (oid_ == 0) {
            hr = store_.Insert(app_, folder_, props_, &oid_);
        } else {
            PropMap puts;
            std::set<WORD> deletes;
            if (bytes.empty())
                deletes.insert(pid);
            else
                puts[pid] = v;
            hr = store_.Update(app_, oid_, puts, deletes);
        }
        if (FAILED(hr)) props_ = std::move(before);
        return hr;
    }

    // ---- IAppointment ----
    STDMETHODIMP get_Oid(long* oid) override {
        if (!oid) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        *oid = static_cast<long>(oid_);
        return S_OK;
    }
    STDMETHODIMP get_Subject(BSTR* p) override { return GetString(PIMPR_SUBJECT, p); }
    STDMETHODIMP put_Subject(BSTR s) override { return PutString(PIMPR_SUBJECT, s); }
    STDMETHODIMP get_Location(BSTR* p) override { return GetString(PIMPR_LOCATION, p); }
    STDMETHODIMP put_Location(BSTR s) override { return PutString(PIMPR_LOCATION, s); }
    STDMETHODIMP get_Body(BSTR* p) override { return GetString(PIMPR_BODY_TEXT, p); }
    STDMETHODIMP put_Body(BSTR s) override { return PutString(PIMPR_BODY_TEXT, s); }
    STDMETHODIMP get_Categories(BSTR* p) override { return GetString(PIMPR_CATEGORIES, p); }
    STDMETHODIMP put_Categories(BSTR s) override { return PutString(PIMPR_CATEGORIES, s); }
    STDMETHODIMP get_Start(DATE* d) override { return GetDate(PIMPR_START, d); }
    STDMETHODIMP put_Start(DATE d) override { return PutDate(PIMPR_START, d); }
    STDMETHODIMP get_End(DATE* d) override { return GetDate(PIMPR_END, d); }
    STDMETHODIMP put_End(DATE d) override { return PutDate(PIMPR_END, d); }
    STDMETHODIMP get_AllDayEvent(VARIANT_BOOL* f) override { return GetBool(PIMPR_ALL_DAY_EVENT, f); }
    STDMETHODIMP put_AllDayEvent(VARIANT_BOOL f) override { return PutLong(PIMPR_ALL_DAY_EVENT, f ? 1 : 0); }
    STDMETHODIMP get_ReminderSet(VARIANT_BOOL* f) override { return GetBool(PIMPR_REMINDER_SET, f); }
    STDMETHODIMP put_ReminderSet(VARIANT_BOOL f) override { return PutLong(PIMPR_REMINDER_SET, f ? 1 : 0); }
    STDMETHODIMP get_ReminderMinutesBeforeStart(long* l) override {
        return GetLong(PIMPR_REMINDER_MINUTES_BEFORE_START, l);
    }
    STDMETHODIMP put_ReminderMinutesBeforeStart(long l) override {
        return PutLong(PIMPR_REMINDER_MINUTES_BEFORE_START, static_cast<DWORD>(l));
    }
    STDMETHODIMP get_ReminderOptions(long* l) override { return GetLong(PIMPR_REMINDER_OPTIONS, l); }
    STDMETHODIMP put_ReminderOptions(long l) override { return PutLong(PIMPR_REMINDER_OPTIONS, static_cast<DWORD>(l)); }
    STDMETHODIMP get_IsRecurring(VARIANT_BOOL* f) override { return GetBool(PIMPR_IS_RECURRING, f); }

private:
    ComInterfaces InterfaceTable() override {
        IAppointment* appointment = folder_ == olFolderCalendar ? static_cast<IAppointment*>(this) : nullptr;
        return {{IID_IDispatch, Primary()}, {IID_IItem, static_cast<IItem*>(this)}, {IID_IAppointment, appointment}};
    }

    void Put(WORD pid, std::optional<PropValue> v) {
        if (v)
            props_[pid] = std::move(*v);
        else
            props_.erase(pid);
        changed_.insert(pid);
    }
    // A value of the property's own type, or null.
    const PropValue* Find(CEPROPID prop) {
        auto it = props_.find(PropIdFromPropID(prop));
        return it != props_.end() && it->second.type == TypeFromPropID(prop) ? &it->second : nullptr;
    }
    HRESULT GetString(CEPROPID prop, BSTR* out) {
        if (!out) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        const PropValue* v = Find(prop);
        *out = v ? SysAllocStringLen(reinterpret_cast<const OLECHAR*>(v->bytes.data()),
                                     static_cast<UINT>(v->bytes.size() / sizeof(OLECHAR)))
                 : SysAllocString(u"");
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT PutString(CEPROPID prop, BSTR s) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        PropValue v{TypeFromPropID(prop), {}};
        UINT n = SysStringLen(s);
        if (n) v.bytes.assign(reinterpret_cast<const BYTE*>(s), reinterpret_cast<const BYTE*>(s) + n * sizeof(OLECHAR));
        Put(PropIdFromPropID(prop), std::move(v));
        return S_OK;
    }
    HRESULT GetLong(CEPROPID prop, long* out) {
        if (!out) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        const PropValue* v = Find(prop);
        DWORD x = 0;
        if (v && v->bytes.size() >= 4) std::memcpy(&x, v->bytes.data(), 4);
        *out = static_cast<long>(static_cast<LONG>(x));
        return S_OK;
    }
    HRESULT GetBool(CEPROPID prop, VARIANT_BOOL* out) {
        if (!out) return E_INVALIDARG;
        long x = 0;
        GetLong(prop, &x);
        *out = x ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT PutLong(CEPROPID prop, DWORD x) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        PropValue v{TypeFromPropID(prop), std::vector<BYTE>(4)};
        std::memcpy(v.bytes.data(), &x, 4);
        Put(PropIdFromPropID(prop), std::move(v));
        return S_OK;
    }
    HRESULT GetDate(CEPROPID prop, DATE* out) {
        if (!out) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        const PropValue* v = Find(prop);
        if (!v || v->bytes.size() < 8) {
            *out = kNullDate;
            return S_OK;
        }
        FILETIME ft;
        std::memcpy(&ft, v->bytes.data(), 8);
        SYSTEMTIME st;
        if (!FileTimeToSystemTime(&ft, &st) || !SystemTimeToVariantTime(&st, out)) return E_FAIL;
        return S_OK;
    }
    HRESULT PutDate(CEPROPID prop, DATE d) {
        SYSTEMTIME st;
        FILETIME ft;
        if (!VariantTimeToSystemTime(d, &st) || !SystemTimeToFileTime(&st, &ft)) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        PropValue v{TypeFromPropID(prop), std::vector<BYTE>(8)};
        std::memcpy(v.bytes.data(), &ft, 8);
        Put(PropIdFromPropID(prop), std::move(v));
        return S_OK;
    }

    PoomStore& store_;
    ULONG app_;
    int folder_;
    std::mutex mutex_;
    CEOID oid_;
    PropMap props_;
    std::set<WORD> changed_;  // put or deleted since the last Save
    bool created_;            // never saved: its first Save notifies whatever was put
    bool deleted_ = false;
};

PropStream::PropStream(Item* item, CEPROPID prop, std::vector<BYTE> bytes, bool writable)
    : BufferStream(std::move(bytes), writable), item_(item), prop_(prop) {
    static_cast<IItem*>(item_)->AddRef();
}

PropStream::~PropStream() { static_cast<IItem*>(item_)->Release(); }

HRESULT PropStream::Store(const std::vector<BYTE>& bytes) { return item_->CommitStream(prop_, bytes); }

HRESULT NewItem(PoomStore& store, ULONG app, int folder, IDispatch** out) {
    auto* item = new Item(store, app, folder, 0, {});
    *out = item->Primary();
    return S_OK;
}

HRESULT LoadItem(PoomStore& store, ULONG app, CEOID oid, Item** out) {
    int folder = 0;
    PropMap props;
    HRESULT hr = store.Load(oid, &folder, &props);
    if (FAILED(hr)) return hr;
    *out = new Item(store, app, folder, oid, std::move(props));
    return S_OK;
}

class Collection final : public ComObject<NoDispatch<IPOutlookItemCollection>> {
public:
    Collection(PoomStore& store, ULONG app, int folder) : store_(store), app_(app), folder_(folder) {}

    STDMETHODIMP Add(IDispatch** item) override {
        if (!item) return E_INVALIDARG;
        *item = nullptr;
        return NewItem(store_, app_, folder_, item);
    }
    STDMETHODIMP get_Count(int* count) override {
        if (!count) return E_INVALIDARG;
        std::vector<CEOID> oids;
        HRESULT hr = store_.List(folder_, &oids);
        if (SUCCEEDED(hr)) *count = static_cast<int>(oids.size());
        return hr;
    }
    STDMETHODIMP Item(int index, IDispatch** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        QB_RETURN_IF_INJECTED("IPOutlookItemCollection::Item");
        CEOID oid = 0;
        HRESULT hr = At(index, &oid);
        if (FAILED(hr)) return hr;
        class Item* item = nullptr;
        hr = LoadItem(store_, app_, oid, &item);
        if (SUCCEEDED(hr)) *out = item->Primary();
        return hr;
    }
    STDMETHODIMP Remove(int index) override {
        CEOID oid = 0;
        HRESULT hr = At(index, &oid);
        return FAILED(hr) ? hr : store_.Remove(app_, oid);
    }

private:
    ComInterfaces InterfaceTable() override {
        return {{IID_IPOutlookItemCollection, this}, {IID_IDispatch, this}};
    }

    HRESULT At(int index, CEOID* oid) {
        std::vector<CEOID> oids;
        HRESULT hr = store_.List(folder_, &oids);
        if (FAILED(hr)) return hr;
        if (index < 1 || static_cast<size_t>(index) > oids.size()) return E_INVALIDARG;
        *oid = oids[static_cast<size_t>(index) - 1];
        return S_OK;
    }

    PoomStore& store_;
    ULONG app_;
    int folder_;
};

// A default folder; its IItem carries the folder properties of the
// application that opened it.
class Folder final : public ComObject<NoDispatch<IFolder>, NoDispatch<IItem>> {
public:
    Folder(PoomStore& store, ULONG app, int folder) : store_(store), app_(app), folder_(folder) {}

    STDMETHODIMP get_Items(IPOutlookItemCollection** items) override {
        if (!items) return E_INVALIDARG;
        *items = nullptr;
        QB_RETURN_IF_INJECTED("IFolder::get_Items");
        *items = new Collection(store_, app_, folder_);
        return S_OK;
    }
    STDMETHODIMP get_DefaultItemType(int* type) override {
        if (!type) return E_INVALIDARG;
        *type = ItemTypeOfFolder(folder_);
        return S_OK;
    }

    STDMETHODIMP GetProps(const CEPROPID* ids, ULONG flags, WORD count, CEPROPVAL** buffer, ULONG* size,
                          HANDLE heap) override {
        QB_RETURN_IF_INJECTED("IItem::GetProps");
        PropValue notify{TypeFromPropID(PIMPR_FOLDERNOTIFICATIONS), std::vector<BYTE>(4)};
        DWORD flagsNow = store_.FolderNotifications(app_, folder_);
        std::memcpy(notify.bytes.data(), &flagsNow, 4);
        return PackProps(ids, count, flags, buffer, size, heap, [&](CEPROPID id) -> const PropValue* {
            return id == PIMPR_FOLDERNOTIFICATIONS ? &notify : nullptr;
        });
    }
    // Only PIMPR_FOLDERNOTIFICATIONS is a folder property; it takes effect at once.
    STDMETHODIMP SetProps(ULONG, WORD count, CEPROPVAL* vals) override {
        if (count && !vals) return E_INVALIDARG;
        QB_RETURN_IF_INJECTED("IItem::SetProps");
        for (WORD i = 0; i < count; ++i)
            if (vals[i].propid != PIMPR_FOLDERNOTIFICATIONS) return E_INVALIDARG;
        for (WORD i = 0; i < count; ++i)
            store_.SetFolderNotifications(app_, folder_, (vals[i].wFlags & CEDB_PROPDELETE) ? 0 : vals[i].val.ulVal);
        return S_OK;
    }
    STDMETHODIMP Save() override { return S_OK; }
    STDMETHODIMP Delete() override { return E_ACCESSDENIED; }
    STDMETHODIMP OpenProperty(CEPROPID, DWORD, IStream** stream) override {
        if (stream) *stream = nullptr;
        return E_INVALIDARG;
    }
    // Folders are not items: they have no object identifier.
    STDMETHODIMP get_Oid(CEOID* oid) override {
        if (oid) *oid = 0;
        return E_NOTIMPL;
    }

private:
    ComInterfaces InterfaceTable() override {
        IFolder* folder = this;
        return {{IID_IFolder, folder}, {IID_IDispatch, folder}, {IID_IItem, static_cast<IItem*>(this)}};
    }

    PoomStore& store_;
    ULONG app_;
    int folder_;
};

class Application final : public ComObject<NoDispatch<IPOutlookApp2>> {
public:
    explicit Application(PoomStore& store) : store_(store), id_(store.RegisterApp()) {}
    ~Application() override { store_.UnregisterApp(id_); }

    STDMETHODIMP Logon(long hWnd) override {
        QB_RETURN_IF_INJECTED("IPOutlookApp::Logon");
        store_.Logon(id_, reinterpret_cast<HWND>(static_cast<LONG_PTR>(hWnd)));
        return S_OK;
    }
    STDMETHODIMP Logoff() override {
        store_.Logoff(id_);
        return S_OK;
    }
    STDMETHODIMP GetDefaultFolder(int olFolder, IFolder** folder) override {
        if (!folder) return E_INVALIDARG;
        *folder = nullptr;
        QB_RETURN_IF_INJECTED("IPOutlookApp::GetDefaultFolder");
        if (!store_.LoggedOn(id_)) return POOM_E_NOT_LOGGED_ON;
        if (!IsDefaultFolder(olFolder)) return E_INVALIDARG;
        *folder = new Folder(store_, id_, olFolder);
        return S_OK;
    }
    STDMETHODIMP CreateItem(int olItem, IDispatch** item) override {
        if (!item) return E_INVALIDARG;
        *item = nullptr;
        QB_RETURN_IF_INJECTED("IPOutlookApp::CreateItem");
        if (!store_.LoggedOn(id_)) return POOM_E_NOT_LOGGED_ON;
        int folder = FolderOfItemType(olItem);
        if (!folder) return E_INVALIDARG;
        return NewItem(store_, id_, folder, item);
    }
    STDMETHODIMP GetItemFromOid(long oid, IDispatch** item) override {
        if (!item) return E_INVALIDARG;
        *item = nullptr;
        Item* found = nullptr;
        HRESULT hr = Find(static_cast<CEOID>(oid), &found);
        if (SUCCEEDED(hr)) *item = found->Primary();
        return hr;
    }
    STDMETHODIMP GetItemFromOidEx(ULONG oid, ULONG, IItem** item) override {
        if (!item) return E_INVALIDARG;
        *item = nullptr;
        Item* found = nullptr;
        HRESULT hr = Find(oid, &found);
        if (SUCCEEDED(hr)) *item = static_cast<IItem*>(found);
        return hr;
    }

private:
    ComInterfaces InterfaceTable() override {
        return {{IID_IPOutlookApp2, this}, {IID_IPOutlookApp, this}, {IID_IDispatch, this}};
    }

    HRESULT Find(CEOID oid, Item** out) {
        QB_RETURN_IF_INJECTED("IPOutlookApp::GetItemFromOid");
        if (!store_.LoggedOn(id_)) return POOM_E_NOT_LOGGED_ON;
        if (oid == 0) return POOM_E_ITEM_NOT_FOUND;
        return LoadItem(store_, id_, oid, out);
    }

    PoomStore& store_;
    ULONG id_;
};

// The class lives on the device machine only.
HRESULT CreateApplication(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (qb::Current().IsDesktop()) return REGDB_E_CLASSNOTREG;
    return CreateComObject<Application>(riid, ppv, PoomStore::Current());
}

struct RegisterClass {
    RegisterClass() { qb::RegisterInprocClass(CLSID_Application, &CreateApplication); }
} gRegisterClass;

}  // namespace

}  // namespace qb::poomimpl
