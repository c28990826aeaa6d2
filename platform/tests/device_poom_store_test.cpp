// Pocket Outlook: object identifiers, item lookup, the notification model,
// who gets notified, item properties and streams, persistence, failures.
#include <device/poom.h>
#include <device/poomstore.h>
#include <win/memory.h>
#include <win/time.h>
#include <win/window.h>

#include "device_stores_testutil.h"

#include <functional>

namespace {

using mapitest::DeviceWorld;

struct Posted {
    UINT msg;
    WPARAM oid;
    LPARAM folder;
    bool operator==(const Posted& o) const { return msg == o.msg && oid == o.oid && folder == o.folder; }
};
std::ostream& operator<<(std::ostream& os, const Posted& p) {
    return os << "{" << std::hex << p.msg << ", " << std::dec << p.oid << ", " << p.folder << "}";
}

template <class T>
class Ptr {
public:
    Ptr() = default;
    ~Ptr() { Reset(); }
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    void Reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T* operator->() const { return p; }
    T** operator&() {
        Reset();
        return &p;
    }
    explicit operator bool() const { return p != nullptr; }
    T* p = nullptr;
};

CEPROPVAL Str(CEPROPID id, const WCHAR* s) {
    CEPROPVAL v{};
    v.propid = id;
    v.val.lpwstr = const_cast<LPWSTR>(s);
    return v;
}
CEPROPVAL Deleted(CEPROPID id) {
    CEPROPVAL v{};
    v.propid = id;
    v.wFlags = CEDB_PROPDELETE;
    return v;
}

class Poom : public DeviceWorld {
protected:
    void SetUp() override {
        DeviceWorld::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"PoomTestWindow";
        ASSERT_NE(RegisterClassW(&wc), 0);
    }
    void TearDown() override {
        apps_.clear();
        for (HWND w : windows_) DestroyWindow(w);
        CoUninitialize();
        DeviceWorld::TearDown();
    }

    HWND NewWindow() {
        HWND w = CreateWindowExW(0, u"PoomTestWindow", u"", 0x80000000 /* WS_POPUP */, 0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
        EXPECT_NE(w, nullptr);
        windows_.push_back(w);
        return w;
    }

    // A logged-on application; `folders` get notifications turned on.
    IPOutlookApp2* NewApp(HWND window, std::initializer_list<int> folders = {}) {
        IPOutlookApp2* app = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_ALL, IID_IPOutlookApp2,
                                   reinterpret_cast<void**>(&app)),
                  S_OK);
        if (!app) return nullptr;
        apps_.emplace_back(app, [](IPOutlookApp2* a) { a->Release(); });
        EXPECT_EQ(app->Logon(reinterpret_cast<long>(window)), S_OK);
        for (int folder : folders) {
            Ptr<IFolder> f;
            EXPECT_EQ(app->GetDefaultFolder(folder, &f), S_OK);
            Ptr<IItem> props;
            EXPECT_EQ(f->QueryInterface(IID_IItem, reinterpret_cast<void**>(&props)), S_OK);
            CEPROPVAL v{};
            v.propid = PIMPR_FOLDERNOTIFICATIONS;
            v.val.ulVal = PIMFOLDERNOTIFICATION_REMOTE;
            EXPECT_EQ(props->SetProps(0, 1, &v), S_OK);
        }
        return app;
    }

    IItem* NewItem(IPOutlookApp2* app, int type) {
        Ptr<IDispatch> d;
        EXPECT_EQ(app->CreateItem(type, &d), S_OK);
        IItem* item = nullptr;
        if (d) {
            EXPECT_EQ(d->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item)), S_OK);
        }
        return item;
    }

    // What was posted to the window so far (posting happens in the call
    // that makes the change, so nothing needs waiting for).
    std::vector<Posted> Drain(HWND w) {
        std::vector<Posted> out;
        MSG m;
        while (PeekMessageW(&m, w, 0, 0, PM_REMOVE))
            if (m.message >= PIM_ITEM_CREATED_REMOTE && m.message <= PIM_ITEM_CHANGED_REMOTE)
                out.push_back(Posted{m.message, m.wParam, m.lParam});
        return out;
    }

    std::vector<std::unique_ptr<IPOutlookApp2, void (*)(IPOutlookApp2*)>> apps_;
    std::vector<HWND> windows_;
};

TEST_F(Poom, ObjectIdentifiersAreUniqueAcrossFoldersAndCollectionsListThem) {
    IPOutlookApp2* app = NewApp(nullptr);
    ASSERT_NE(app, nullptr);
    const int types[] = {olContactItem, olAppointmentItem, olTaskItem, olContactItem};
    const int folders[] = {olFolderContacts, olFolderCalendar, olFolderTasks, olFolderContacts};
    std::vector<CEOID> oids;
    for (int type : types) {
        Ptr<IItem> item;
        item.p = NewItem(app, type);
        ASSERT_TRUE(item);
        CEOID oid = 1;
        ASSERT_EQ(item->get_Oid(&oid), S_OK);
        EXPECT_EQ(oid, 0u);  // not stored yet
        ASSERT_EQ(item->Save(), S_OK);
        ASSERT_EQ(item->get_Oid(&oid), S_OK);
        EXPECT_NE(oid, 0u);
        for (CEOID seen : oids) EXPECT_NE(seen, oid);
        oids.push_back(oid);
    }
    for (size_t i = 0; i < oids.size(); ++i) {
        Ptr<IDispatch> d;
        ASSERT_EQ(app->GetItemFromOid(static_cast<long>(oids[i]), &d), S_OK);
        Ptr<IAppointment> appt;
        EXPECT_EQ(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appt)) == S_OK,
                  folders[i] == olFolderCalendar);
        int folder = 0;
        ASSERT_EQ(qb::poom::FolderOf(oids[i], &folder), S_OK);
        EXPECT_EQ(folder, folders[i]);
    }
    Ptr<IFolder> contacts;
    ASSERT_EQ(app->GetDefaultFolder(olFolderContacts, &contacts), S_OK);
    Ptr<IPOutlookItemCollection> items;
    ASSERT_EQ(contacts->get_Items(&items), S_OK);
    int count = 0;
    ASSERT_EQ(items->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    std::vector<CEOID> listed;
    for (int i = 1;; ++i) {
        Ptr<IDispatch> d;
        if (FAILED(items->Item(i, &d))) break;
        Ptr<IItem> item;
        ASSERT_EQ(d->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item)), S_OK);
        CEOID oid = 0;
        item->get_Oid(&oid);
        listed.push_back(oid);
    }
    EXPECT_EQ(listed, (std::vector<CEOID>{oids[0], oids[3]}));
    // The collection is live: an item stored afterwards is in it.
    Ptr<IItem> later;
    later.p = NewItem(app, olContactItem);
    ASSERT_EQ(later->Save(), S_OK);
    ASSERT_EQ(items->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
}

TEST_F(Poom, GetItemFromOidTellsAMissingItemApartFromOtherFailures) {
    IPOutlookApp2* app = NewApp(nullptr);
    Ptr<IItem> kept, gone;
    kept.p = NewItem(app, olTaskItem);
    gone.p = NewItem(app, olContactItem);
    ASSERT_EQ(kept->Save(), S_OK);
    ASSERT_EQ(gone->Save(), S_OK);
    CEOID keptOid = 0, goneOid = 0;
    kept->get_Oid(&keptOid);
    gone->get_Oid(&goneOid);
    ASSERT_EQ(gone->Delete(), S_OK);
    IPOutlookApp2* notLoggedOn = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_ALL, IID_IPOutlookApp2,
                               reinterpret_cast<void**>(&notLoggedOn)),
              S_OK);
    apps_.emplace_back(notLoggedOn, [](IPOutlookApp2* a) { a->Release(); });

    struct Case {
        const char* what;
        IPOutlookApp2* app;
        CEOID oid;
        const char* fault;
        HRESULT hr;
    };
    const Case cases[] = {
        {"an item that exists", app, keptOid, nullptr, S_OK},
        {"a deleted item", app, goneOid, nullptr, POOM_E_ITEM_NOT_FOUND},
        {"an identifier never given", app, keptOid + 1000, nullptr, POOM_E_ITEM_NOT_FOUND},
        {"identifier 0", app, 0, nullptr, POOM_E_ITEM_NOT_FOUND},
        {"a failing store", app, keptOid, "IPOutlookApp::GetItemFromOid", E_OUTOFMEMORY},
        {"an application not logged on", notLoggedOn, keptOid, nullptr, POOM_E_NOT_LOGGED_ON},
    };
    for (const Case& c : cases) {
        for (bool ex : {false, true}) {
            if (c.fault) qb::InjectFault(c.fault, static_cast<DWORD>(c.hr));
            HRESULT hr;
            bool got;
            if (ex) {
                Ptr<IItem> item;
                hr = c.app->GetItemFromOidEx(c.oid, 0, &item);
                got = bool(item);
            } else {
                Ptr<IDispatch> item;
                hr = c.app->GetItemFromOid(static_cast<long>(c.oid), &item);
                got = bool(item);
            }
            EXPECT_EQ(hr, c.hr) << c.what << (ex ? " (Ex)" : "");
            EXPECT_EQ(got, SUCCEEDED(c.hr)) << c.what;
        }
    }
    // The item's own view: saving or deleting a deleted item says so too.
    EXPECT_EQ(gone->Save(), POOM_E_ITEM_NOT_FOUND);
    Ptr<IDispatch> d;
    ASSERT_EQ(app->GetItemFromOid(static_cast<long>(keptOid), &d), S_OK);
    ASSERT_EQ(qb::poom::DeleteItem(keptOid), S_OK);
    EXPECT_EQ(kept->Delete(), POOM_E_ITEM_NOT_FOUND);
}

// The model the device provider's echo counting relies on: which actions of
// one application make how many notifications at another.
TEST_F(Poom, NotificationModel) {
    HWND watcherWindow = NewWindow();
    IPOutlookApp2* writer = NewApp(nullptr);
    NewApp(watcherWindow, {olFolderContacts, olFolderCalendar, olFolderTasks});

    auto put = [](IItem* item, const WCHAR* subject) {
        CEPROPVAL v = Str(PIMPR_SUBJECT, subject);
        return item->SetProps(0, 1, &v);
    };
    auto writeStream = [](IItem* item, const char* bytes, bool commit) {
        Ptr<IStream> s;
        HRESULT hr = item->OpenProperty(PIMPR_PICTURE, GENERIC_WRITE, &s);
        if (FAILED(hr)) return hr;
        if (bytes) {
            hr = s->Write(bytes, static_cast<ULONG>(std::strlen(bytes)), nullptr);
        } else {
            ULARGE_INTEGER zero{};
            hr = s->SetSize(zero);
        }
        return SUCCEEDED(hr) && commit ? s->Commit(0) : hr;
    };
    const UINT C = PIM_ITEM_CREATED_REMOTE, M = PIM_ITEM_CHANGED_REMOTE, D = PIM_ITEM_DELETED_REMOTE;
    struct Case {
        const char* what;
        bool fresh;  // acts on a new item (else on a stored one with subject "a")
        std::function<void(IItem*)> act;
        std::vector<UINT> expected;
    };
    const Case cases[] = {
        {"new item saved", true, [&](IItem* i) { put(i, u"a"); i->Save(); }, {C}},
        {"new item saved with nothing put", true, [&](IItem* i) { i->Save(); }, {C}},
        {"save with nothing put", false, [&](IItem* i) { i->Save(); }, {}},
        {"a value equal to the old one", false, [&](IItem* i) { put(i, u"a"); i->Save(); }, {M}},
        {"several puts, one save", false, [&](IItem* i) { put(i, u"b"); put(i, u"c"); i->Save(); }, {M}},
        {"a deletion", false,
         [&](IItem* i) {
             CEPROPVAL v = Deleted(PIMPR_SUBJECT);
             i->SetProps(0, 1, &v);
             i->Save();
         },
         {M}},
        {"two saves after one put", false, [&](IItem* i) { put(i, u"b"); i->Save(); i->Save(); }, {M}},
        {"a stream write, then a save with nothing put", false,
         [&](IItem* i) { writeStream(i, "picture", true); i->Save(); }, {M}},
        {"a stream emptied", false, [&](IItem* i) { writeStream(i, nullptr, true); }, {M}},
        {"a stream written but not committed", false, [&](IItem* i) { writeStream(i, "x", false); }, {}},
        {"put, stream, save on a stored item", false,
         [&](IItem* i) { put(i, u"b"); writeStream(i, "pic", true); i->Save(); }, {M, M}},
        {"put, stream, save on a new item", true,
         [&](IItem* i) { put(i, u"b"); writeStream(i, "pic", true); i->Save(); }, {C, M}},
        {"deletion", false, [&](IItem* i) { i->Delete(); }, {D}},
        {"a put, then deletion without save", false, [&](IItem* i) { put(i, u"z"); i->Delete(); }, {D}},
        {"new item deleted unsaved", true, [&](IItem* i) { put(i, u"z"); i->Delete(); }, {}},
    };
    for (const Case& c : cases) {
        for (int type : {olContactItem, olTaskItem}) {
            Ptr<IItem> item;
            item.p = NewItem(writer, type);
            ASSERT_TRUE(item);
            if (!c.fresh) {
                ASSERT_EQ(put(item.p, u"a"), S_OK);
                ASSERT_EQ(item->Save(), S_OK);
                Drain(watcherWindow);
            }
            c.act(item.p);
            CEOID oid = 0;
            item->get_Oid(&oid);
            std::vector<Posted> expected;
            for (UINT m : c.expected)
                expected.push_back(Posted{m, oid, type == olContactItem ? olFolderContacts : olFolderTasks});
            EXPECT_EQ(Drain(watcherWindow), expected) << c.what;
        }
    }

    // Appointments through their automation interface follow the same rule.
    Ptr<IDispatch> d;
    ASSERT_EQ(writer->CreateItem(olAppointmentItem, &d), S_OK);
    Ptr<IAppointment> appt;
    ASSERT_EQ(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appt)), S_OK);
    BSTR subject = SysAllocString(u"meeting");
    ASSERT_EQ(appt->put_Subject(subject), S_OK);
    ASSERT_EQ(appt->Save(), S_OK);
    ASSERT_EQ(appt->Save(), S_OK);
    ASSERT_EQ(appt->put_Subject(subject), S_OK);
    ASSERT_EQ(appt->Save(), S_OK);
    SysFreeString(subject);
    long oid = 0;
    ASSERT_EQ(appt->get_Oid(&oid), S_OK);
    EXPECT_EQ(Drain(watcherWindow), (std::vector<Posted>{{C, static_cast<WPARAM>(oid), olFolderCalendar},
                                                        {M, static_cast<WPARAM>(oid), olFolderCalendar}}));
}

TEST_F(Poom, NotificationsGoOnlyToOtherApplicationsThatAskedForTheFolder) {
    HWND wa = NewWindow(), wb = NewWindow(), wc = NewWindow(), we = NewWindow();
    IPOutlookApp2* a = NewApp(wa, {olFolderContacts, olFolderTasks});
    NewApp(wb, {olFolderContacts});          // contacts only
    NewApp(wc);                              // never asked
    NewApp(nullptr, {olFolderContacts});     // asked, but has no window
    IPOutlookApp2* e = NewApp(we, {olFolderContacts});
    ASSERT_EQ(e->Logoff(), S_OK);            // logged off: asks no more

    Ptr<IItem> contact, task;
    contact.p = NewItem(a, olContactItem);
    task.p = NewItem(a, olTaskItem);
    ASSERT_EQ(contact->Save(), S_OK);
    ASSERT_EQ(task->Save(), S_OK);
    CEOID c = 0, t = 0;
    contact->get_Oid(&c);
    task->get_Oid(&t);

    // A change by the control surface is another application's to everyone.
    CEPROPVAL v = Str(PIMPR_SUBJECT, u"x");
    ASSERT_EQ(qb::poom::SetItemProps(t, &v, 1), S_OK);
    ASSERT_EQ(qb::poom::DeleteItem(c), S_OK);

    const UINT C = PIM_ITEM_CREATED_REMOTE, M = PIM_ITEM_CHANGED_REMOTE, D = PIM_ITEM_DELETED_REMOTE;
    EXPECT_EQ(Drain(wa), (std::vector<Posted>{{M, t, olFolderTasks}, {D, c, olFolderContacts}}));
    EXPECT_EQ(Drain(wb), (std::vector<Posted>{{C, c, olFolderContacts}, {D, c, olFolderContacts}}));
    EXPECT_TRUE(Drain(wc).empty());
    EXPECT_TRUE(Drain(we).empty());
}

TEST_F(Poom, PropertiesComeBackInOneBufferWithMissingOnesFlagged) {
    IPOutlookApp2* app = NewApp(nullptr);
    Ptr<IItem> item;
    item.p = NewItem(app, olContactItem);
    FILETIME birthday{0x11223344, 0x01D00000};
    BYTE blob[] = {1, 2, 3};
    CEPROPVAL in[3] = {Str(PIMPR_FIRST_NAME, u"Ann"), {}, {}};
    in[1].propid = PIMPR_BIRTHDAY;
    in[1].val.filetime = birthday;
    in[2].propid = 0x70000041;  // a blob property
    in[2].val.blob = CEBLOB{3, blob};
    ASSERT_EQ(item->SetProps(0, 3, in), S_OK);
    // A stream value cannot be put: the whole call is refused.
    CEPROPVAL bad[2] = {Str(PIMPR_LAST_NAME, u"Lee"), {}};
    bad[1].propid = PIMPR_PICTURE;
    EXPECT_EQ(item->SetProps(0, 2, bad), E_INVALIDARG);
    ASSERT_EQ(item->Save(), S_OK);

    const CEPROPID ids[] = {PIMPR_FIRST_NAME, PIMPR_LAST_NAME, PIMPR_BIRTHDAY, 0x70000041, PIMPR_PICTURE};
    CEPROPVAL* vals = nullptr;
    ULONG size = 0;
    ASSERT_EQ(item->GetProps(ids, CEDB_ALLOWREALLOC, 5, &vals, &size, nullptr), S_OK);
    ASSERT_NE(vals, nullptr);
    EXPECT_EQ(LocalSize(vals), size);
    EXPECT_EQ(std::u16string(vals[0].val.lpwstr), u"Ann");
    EXPECT_EQ(vals[1].wFlags, CEDB_PROPNOTFOUND);  // Lee was never put
    EXPECT_EQ(vals[2].val.filetime.dwLowDateTime, birthday.dwLowDateTime);
    EXPECT_EQ(vals[3].val.blob.dwCount, 3u);
    EXPECT_EQ(vals[3].val.blob.lpb[2], 3);
    EXPECT_EQ(vals[4].wFlags, CEDB_PROPNOTFOUND);  // streams are read as streams

    // A fixed buffer that is too small says how much is needed.
    CEPROPVAL small[1];
    CEPROPVAL* fixed = small;
    ULONG fixedSize = sizeof small;
    EXPECT_EQ(item->GetProps(ids, 0, 5, &fixed, &fixedSize, nullptr), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(fixedSize, size);
    LocalFree(vals);

    // Streams: a missing one cannot be read; written and committed, it reads back.
    Ptr<IStream> s;
    EXPECT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_READ, &s), STG_E_FILENOTFOUND);
    ASSERT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_WRITE, &s), S_OK);
    std::vector<BYTE> picture(2048);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(s->Write(picture.data(), static_cast<ULONG>(picture.size()), nullptr), S_OK);
    ASSERT_EQ(s->Commit(0), S_OK);
    ASSERT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_READ, &s), S_OK);
    std::vector<BYTE> back;
    for (;;) {
        BYTE chunk[1024];
        ULONG got = 0;
        ASSERT_EQ(s->Read(chunk, sizeof chunk, &got), S_OK);
        back.insert(back.end(), chunk, chunk + got);
        if (got < sizeof chunk) break;
    }
    EXPECT_EQ(back, picture);
}

TEST_F(Poom, AppointmentDatesAreStoredAsFileTimesAndMissingOnesAreTheNullDate) {
    IPOutlookApp2* app = NewApp(nullptr);
    Ptr<IDispatch> d;
    ASSERT_EQ(app->CreateItem(olAppointmentItem, &d), S_OK);
    Ptr<IAppointment> appt;
    ASSERT_EQ(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appt)), S_OK);
    DATE start = 0;
    ASSERT_EQ(appt->get_Start(&start), S_OK);
    EXPECT_EQ(start, 949998.0);
    const DATE nineThirty = 45292.0 + 9.5 / 24;  // 2024-01-01 09:30
    ASSERT_EQ(appt->put_Start(nineThirty), S_OK);
    ASSERT_EQ(appt->put_AllDayEvent(VARIANT_TRUE), S_OK);
    ASSERT_EQ(appt->Save(), S_OK);
    long oid = 0;
    ASSERT_EQ(appt->get_Oid(&oid), S_OK);

    std::vector<BYTE> stored;
    ASSERT_EQ(qb::poom::ReadItemProp(static_cast<CEOID>(oid), PIMPR_START, &stored), S_OK);
    ASSERT_EQ(stored.size(), 8u);
    FILETIME ft;
    std::memcpy(&ft, stored.data(), 8);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wHour, 9);
    EXPECT_EQ(st.wMinute, 30);
    Ptr<IItem> item;
    ASSERT_EQ(app->GetItemFromOidEx(static_cast<CEOID>(oid), 0, &item), S_OK);
    const CEPROPID ids[] = {PIMPR_ALL_DAY_EVENT};
    CEPROPVAL* vals = nullptr;
    ULONG size = 0;
    ASSERT_EQ(item->GetProps(ids, CEDB_ALLOWREALLOC, 1, &vals, &size, nullptr), S_OK);
    EXPECT_NE(vals[0].val.boolVal, 0);
    LocalFree(vals);
}

TEST_F(Poom, ItemsAndIdentifiersSurviveAWorldReopen) {
    CEOID first = 0, second = 0;
    CEPROPVAL v[2] = {Str(PIMPR_FIRST_NAME, u"Kept"), {}};
    BYTE pic[] = {9, 8, 7};
    v[1].propid = PIMPR_PICTURE;
    v[1].val.blob = CEBLOB{3, pic};
    ASSERT_EQ(qb::poom::CreateItem(olFolderContacts, v, 2, &first), S_OK);
    ASSERT_EQ(qb::poom::CreateItem(olFolderTasks, v, 1, &second), S_OK);
    ASSERT_EQ(qb::poom::DeleteItem(second), S_OK);

    CoUninitialize();
    ReopenWorld();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);

    std::vector<CEOID> contacts;
    ASSERT_EQ(qb::poom::ListItems(olFolderContacts, &contacts), S_OK);
    EXPECT_EQ(contacts, std::vector<CEOID>{first});
    IPOutlookApp2* app = NewApp(nullptr);
    Ptr<IItem> item;
    ASSERT_EQ(app->GetItemFromOidEx(first, 0, &item), S_OK);
    Ptr<IStream> s;
    ASSERT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_READ, &s), S_OK);
    BYTE back[8] = {};
    ULONG got = 0;
    ASSERT_EQ(s->Read(back, sizeof back, &got), S_OK);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(back[2], 7);
    std::vector<BYTE> name;
    ASSERT_EQ(qb::poom::ReadItemProp(first, PIMPR_FIRST_NAME, &name), S_OK);
    EXPECT_EQ(mapitest::Bytes(name), (mapitest::Bytes{'K', 0, 'e', 0, 'p', 0, 't', 0}));
    // Identifiers are never given twice, even the last one deleted.
    CEOID third = 0;
    ASSERT_EQ(qb::poom::CreateItem(olFolderTasks, nullptr, 0, &third), S_OK);
    EXPECT_GT(third, second);
}

TEST_F(Poom, TheApplicationLivesOnTheDeviceAndFailsWhereToldTo) {
    {
        qb::MachineScope desktop(qb::Desktop());
        IPOutlookApp2* app = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_ALL, IID_IPOutlookApp2,
                                   reinterpret_cast<void**>(&app)),
                  REGDB_E_CLASSNOTREG);
    }
    IPOutlookApp2* app = NewApp(nullptr);
    Ptr<IItem> item;
    item.p = NewItem(app, olContactItem);
    struct Case {
        const char* call;
        std::function<HRESULT()> run;
    };
    const Case cases[] = {
        {"IPOutlookApp::GetDefaultFolder",
         [&] {
             Ptr<IFolder> f;
             return app->GetDefaultFolder(olFolderTasks, &f);
         }},
        {"IPOutlookApp::CreateItem",
         [&] {
             Ptr<IDispatch> d;
             return app->CreateItem(olTaskItem, &d);
         }},
        {"IItem::SetProps",
         [&] {
             CEPROPVAL v = Str(PIMPR_SUBJECT, u"s");
             return item->SetProps(0, 1, &v);
         }},
        {"IItem::Save", [&] { return item->Save(); }},
    };
    for (const Case& c : cases) {
        qb::InjectFault(c.call, static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_EQ(c.run(), E_ACCESSDENIED) << c.call;
    }
    std::vector<CEOID> none;
    ASSERT_EQ(qb::poom::ListItems(olFolderContacts, &none), S_OK);
    EXPECT_TRUE(none.empty());  // the failed Save stored nothing
    Ptr<IFolder> f;
    EXPECT_EQ(app->GetDefaultFolder(12, &f), E_INVALIDARG);
}

}  // namespace
