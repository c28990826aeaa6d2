// Pocket Outlook's objects: the application, its folders and their item
// collections (the items are in poom_item.cpp, the calendar's own objects in
// poom_calendar.cpp).
#include "device/poom_item.h"

#include <qb/com.h>
#include <win/automation.h>
#include <win/files.h>
#include <win/oleauto.h>
#include <win/time.h>

#include <cstring>
#include <optional>

// Implements the objects a caller goes through to reach items: the application, its default
// folders and their item collections. The application registers itself with the store and gets an
// id, which it passes to each folder, collection and item it creates so that the store knows who
// is acting. Logon has to succeed before folders or items can be obtained from it. Collections
// hold no list of their own but ask the store on each call, and items come into being either empty
// through NewItem or filled from the store through LoadItem.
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

// Gives 0 for an unknown item type, which CreateItem turns into E_INVALIDARG.
int FolderOfItemType(int olItem) {
    switch (olItem) {
    case olAppointmentItem: return olFolderCalendar;
    case olContactItem: return olFolderContacts;
    case olTaskItem: return olFolderTasks;
    default: return 0;
    }
}
// Nothing is stored here: the item starts with oid 0 and reaches the store at its first Save or
// stream commit.
HRESULT NewItem(PoomStore& store, ULONG app, int folder, IDispatch** out) {
    ItemData data;
    data.folder = folder;
    auto* item = new Item(store, app, 0, std::move(data));
    *out = item->Primary();
    return S_OK;
}

// Hands back the class rather than an interface, so that each caller can choose between Primary
// and IItem. On failure the output is left untouched.
HRESULT LoadItem(PoomStore& store, ULONG app, CEOID oid, Item** out) {
    ItemData data;
    HRESULT hr = store.Load(oid, &data);
    if (FAILED(hr)) return hr;
    *out = new Item(store, app, oid, std::move(data));
    return S_OK;
}

// Indexes are 1-based and count positions in the store's list at the time of the call. An index is
// therefore good only until items are added or removed, by this collection or by anyone else.
class Collection final : public ComObject<NoDispatch<IPOutlookItemCollection>> {
public:
    Collection(PoomStore& store, ULONG app, int folder) : store_(store), app_(app), folder_(folder) {}

    STDMETHODIMP Add(IDispatch** item) override {
        if (!item) return E_INVALIDARG;
        *item = nullptr;
        // The new item belongs to this folder but is not counted by get_Count until it has been
        // stored.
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
        // The class keyword is needed because the method named Item hides the class of that name
        // in this scope.
        class Item* item = nullptr;
        hr = LoadItem(store_, app_, oid, &item);
        // Primary makes an appointment come out as its IAppointment and other items as IItem.
        if (SUCCEEDED(hr)) *out = item->Primary();
        return hr;
    }
    STDMETHODIMP Remove(int index) override {
        CEOID oid = 0;
        HRESULT hr = At(index, &oid);
        // Removes straight from the store without loading the item. Item objects already handed
        // out for the same oid are not told.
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
        // Index 0 and anything past the end are refused; in a list of three, 1 to 3 are valid and
        // index 3 reads oids[2].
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
    // One method answers for both base interfaces, so a folder reports the same type through
    // IFolder and IItem.
    STDMETHODIMP get_DefaultItemType(int* type) override {
        if (!type) return E_INVALIDARG;
        *type = ItemTypeOfFolder(folder_);
        return S_OK;
    }

    STDMETHODIMP GetProps(const CEPROPID* ids, ULONG flags, WORD count, CEPROPVAL** buffer, ULONG* size,
                          HANDLE heap) override {
        QB_RETURN_IF_INJECTED("IItem::GetProps");
        // Built on the stack for this call; the lookup lends its address to PackProps, which has
        // returned before it goes away.
        PropValue notify{TypeFromPropID(PIMPR_FOLDERNOTIFICATIONS), std::vector<BYTE>(4)};
        DWORD flagsNow = store_.FolderNotifications(app_, folder_);
        std::memcpy(notify.bytes.data(), &flagsNow, 4);
        return PackProps(ids, count, flags, buffer, size, heap, [&](CEPROPID id) -> const PropValue* {
            // Compares the whole property id, type included, whereas an item's GetProps looks at
            // the id part only.
            return id == PIMPR_FOLDERNOTIFICATIONS ? &notify : nullptr;
        });
    }
    // Only PIMPR_FOLDERNOTIFICATIONS is a folder property; it takes effect at once.
    STDMETHODIMP SetProps(ULONG, WORD count, CEPROPVAL* vals) override {
        if (count && !vals) return E_INVALIDARG;
        QB_RETURN_IF_INJECTED("IItem::SetProps");
        // All entries are checked before any is applied, so one foreign property leaves the
        // notification flags unchanged.
        for (WORD i = 0; i < count; ++i)
            if (vals[i].propid != PIMPR_FOLDERNOTIFICATIONS) return E_INVALIDARG;
        // Deleting the property sets the flags to 0. If it appears more than once in the call, the
        // last entry wins.
        for (WORD i = 0; i < count; ++i)
            store_.SetFolderNotifications(app_, folder_, (vals[i].wFlags & CEDB_PROPDELETE) ? 0 : vals[i].val.ulVal);
        return S_OK;
    }
    // Nothing is ever pending, because SetProps has already written to the store.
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
        // The class has two bases that each lead to IDispatch; going through IFolder settles which
        // one is given out.
        IFolder* folder = this;
        return {{IID_IFolder, folder}, {IID_IDispatch, folder}, {IID_IItem, static_cast<IItem*>(this)}};
    }

    PoomStore& store_;
    ULONG app_;
    int folder_;
};

// Represents one caller's session. Construction registers it with the store and destruction
// unregisters it; the logon state is kept by the store under that id, not here.
class Application final : public ComObject<NoDispatch<IPOutlookApp2>> {
public:
    explicit Application(PoomStore& store) : store_(store), id_(store.RegisterApp()) {}
    ~Application() override { store_.UnregisterApp(id_); }

    STDMETHODIMP Logon(long hWnd) override {
        QB_RETURN_IF_INJECTED("IPOutlookApp::Logon");
        // The cast through LONG_PTR widens the long to pointer size before it becomes a window
        // handle.
        return store_.Logon(id_, reinterpret_cast<HWND>(static_cast<LONG_PTR>(hWnd)));
    }
    STDMETHODIMP Logoff() override {
        store_.Logoff(id_);
        return S_OK;
    }
    STDMETHODIMP GetDefaultFolder(int olFolder, IFolder** folder) override {
        if (!folder) return E_INVALIDARG;
        *folder = nullptr;
        QB_RETURN_IF_INJECTED("IPOutlookApp::GetDefaultFolder");
        // Checked before the folder number, so a caller that is not logged on gets that error even
        // for an invalid folder.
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
        // 0 is the mark for an unknown type here, not a folder.
        if (!folder) return E_INVALIDARG;
        return NewItem(store_, id_, folder, item);
    }
    STDMETHODIMP GetItemFromOid(long oid, IDispatch** item) override {
        if (!item) return E_INVALIDARG;
        *item = nullptr;
        Item* found = nullptr;
        HRESULT hr = Find(static_cast<CEOID>(oid), &found);
        // The interface depends on the item: IAppointment for appointments, IItem for the rest.
        // GetItemFromOidEx gives IItem in every case.
        if (SUCCEEDED(hr)) *item = found->Primary();
        return hr;
    }
    // The second argument is ignored.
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
        // Both application interface ids are answered with the same pointer.
        return {{IID_IPOutlookApp2, this}, {IID_IPOutlookApp, this}, {IID_IDispatch, this}};
    }

    // Shared by both lookups, so the logon check and the errors are the same for each.
    HRESULT Find(CEOID oid, Item** out) {
        QB_RETURN_IF_INJECTED("IPOutlookApp::GetItemFromOid");
        if (!store_.LoggedOn(id_)) return POOM_E_NOT_LOGGED_ON;
        // Items not yet stored report oid 0, so it can name no stored item and is turned away
        // without asking the store.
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
    // On a desktop machine creation fails as if the class had not been registered, although the
    // registration below is made regardless.
    if (qb::Current().IsDesktop()) return REGDB_E_CLASSNOTREG;
    return CreateComObject<Application>(riid, ppv, PoomStore::Current());
}

// The constructor of the global object registers the class during static initialisation, so no
// explicit call is needed before the class can be created.
struct RegisterClass {
    RegisterClass() { qb::RegisterInprocClass(CLSID_Application, &CreateApplication); }
} gRegisterClass;

}  // namespace

}  // namespace qb::poomimpl
