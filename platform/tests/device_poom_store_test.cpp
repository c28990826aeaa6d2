// Pocket Outlook: object identifiers, item lookup, the notification model,
// who gets notified, item properties and streams, persistence, failures.
#include <device/poom.h>
#include <qb/recordvalues.h>
#include <device/poomstore.h>
#include <win/memory.h>
#include <win/time.h>
#include <win/window.h>

#include "device_store_files_testutil.h"
#include "device_stores_testutil.h"

#include <cmath>
#include <functional>

namespace {

using mapitest::DeviceWorld;
using namespace qb::recvals;

// One notification as the window gets it: the message number, the item's identifier in wParam and
// its folder in lParam. Equality lets whole vectors be compared, so order and count are checked
// together with the values.
struct Posted {
    UINT msg;
    WPARAM oid;
    LPARAM folder;
    bool operator==(const Posted& o) const { return msg == o.msg && oid == o.oid && folder == o.folder; }
};
std::ostream& operator<<(std::ostream& os, const Posted& p) {
    // The switch back to decimal keeps the identifier and folder from being printed in hex after
    // the message number.
    return os << "{" << std::hex << p.msg << ", " << std::dec << p.oid << ", " << p.folder << "}";
}

// Owns one COM reference. The member p is open so that a test can adopt a reference returned by a
// helper, as in item.p = NewItem(...). Such an assignment does not release what p held before, so
// a Ptr that is already in use needs Reset first.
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
    // Taking the address releases the held reference and clears the pointer. A Ptr can therefore
    // be passed as an out parameter again and again, and after a call that writes nothing it reads
    // as null, not as the earlier object.
    T** operator&() {
        Reset();
        return &p;
    }
    explicit operator bool() const { return p != nullptr; }
    T* p = nullptr;
};

// A BSTR for the length of one call.
class Bstr {
public:
    explicit Bstr(const char16_t* s) : b_(SysAllocString(s)) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // The string is freed with the object, which for a temporary is the end of the full
    // expression. A callee that wants it for longer has to copy it.
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// Takes over the BSTR and frees it, so the caller must not use it again. A null BSTR gives an
// empty string, because SysStringLen answers 0 for null and SysFreeString ignores it.
std::u16string Take(BSTR b) {
    std::u16string s(b ? b : u"", SysStringLen(b));
    SysFreeString(b);
    return s;
}

// 2024-01-01, a Monday, and hours of a day.
constexpr DATE kJan1 = 45292.0;
// A DATE counts days, with the time as the fraction: Hours(9) is 0.375, so kJan1 + Hours(9) is
// 45292.375, which is 09:00 on 1 January.
constexpr DATE Hours(double h) { return h / 24; }

class Poom : public DeviceWorld {
protected:
    void SetUp() override {
        DeviceWorld::SetUp();
        // COM is started once the world stands, and TearDown undoes the two in the opposite order.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"PoomTestWindow";
        ASSERT_NE(RegisterClassW(&wc), 0);
    }
    void TearDown() override {
        // The applications are COM objects, so their references go before CoUninitialize. They
        // also go before the windows, whose handles were given to them at Logon.
        apps_.clear();
        for (HWND w : windows_) DestroyWindow(w);
        CoUninitialize();
        DeviceWorld::TearDown();
    }

    // Makes an invisible window of no size whose queue collects notifications. The fixture
    // destroys it in TearDown. PeekMessageW reads the calling thread's own queue, so Drain has to
    // run on the thread that made the window.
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
        // The fixture owns the application from here on, even if the logon below fails. What
        // NewApp returns is borrowed: a caller that released it or adopted it in a Ptr would
        // release it twice.
        apps_.emplace_back(app, [](IPOutlookApp2* a) { a->Release(); });
        EXPECT_EQ(app->Logon(reinterpret_cast<long>(window)), S_OK);
        for (int folder : folders) {
            Ptr<IFolder> f;
            EXPECT_EQ(app->GetDefaultFolder(folder, &f), S_OK);
            Ptr<IItem> props;
            // A folder's settings are reached through its IItem interface. Setting the
            // notification property there turns the messages on, with no Save needed after it.
            EXPECT_EQ(f->QueryInterface(IID_IItem, reinterpret_cast<void**>(&props)), S_OK);
            CEPROPVAL v{};
            v.propid = PIMPR_FOLDERNOTIFICATIONS;
            v.val.ulVal = PIMFOLDERNOTIFICATION_REMOTE;
            EXPECT_EQ(props->SetProps(0, 1, &v), S_OK);
        }
        return app;
    }

    // Returns an IItem reference that the caller must release, or null when a step failed. The
    // IDispatch reference is dropped on the way out, so the one from QueryInterface keeps the
    // object alive.
    IItem* NewItem(IPOutlookApp2* app, int type) {
        Ptr<IDispatch> d;
        EXPECT_EQ(app->CreateItem(type, &d), S_OK);
        IItem* item = nullptr;
        if (d) {
            EXPECT_EQ(d->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item)), S_OK);
        }
        return item;
    }

    IAppointment* NewAppointment(IPOutlookApp2* app) {
        Ptr<IDispatch> d;
        EXPECT_EQ(app->CreateItem(olAppointmentItem, &d), S_OK);
        IAppointment* appt = nullptr;
        if (d) {
            EXPECT_EQ(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appt)), S_OK);
        }
        return appt;
    }
    // Asks for the item by identifier, which yields another object than the one that stored it. As
    // with NewAppointment, the caller owns the result, and it is null on failure.
    IAppointment* OpenAppointment(IPOutlookApp2* app, long oid) {
        Ptr<IDispatch> d;
        EXPECT_EQ(app->GetItemFromOid(oid, &d), S_OK);
        IAppointment* appt = nullptr;
        if (d) {
            EXPECT_EQ(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appt)), S_OK);
        }
        return appt;
    }
    // "a", Monday 2024-01-01 09:00 to 10:00, with the attendees named, and
    // (when asked) recurring weekly on Mondays without end; stored.
    IAppointment* StoredAppointment(IPOutlookApp2* app, std::initializer_list<const char16_t*> attendees,
                                    bool weekly) {
        IAppointment* appt = NewAppointment(app);
        if (!appt) return nullptr;
        EXPECT_EQ(appt->put_Subject(Bstr(u"a")), S_OK);
        EXPECT_EQ(appt->put_Start(kJan1 + Hours(9)), S_OK);
        EXPECT_EQ(appt->put_End(kJan1 + Hours(10)), S_OK);
        Ptr<IRecipients> r;
        EXPECT_EQ(appt->get_Recipients(&r), S_OK);
        for (const char16_t* name : attendees) {
            Ptr<IRecipient> one;
            EXPECT_EQ(r->Add(Bstr(name), &one), S_OK);
            EXPECT_EQ(one->put_Address(Bstr((std::u16string(name) + u"@x.org").c_str())), S_OK);
        }
        if (weekly) {
            // Asking an appointment without a pattern for one gives it one, so a plain appointment
            // must skip this block altogether.
            Ptr<IRecurrencePattern> p;
            EXPECT_EQ(appt->GetRecurrencePattern(&p), S_OK);
            EXPECT_EQ(p->put_RecurrenceType(olRecursWeekly), S_OK);
            EXPECT_EQ(p->put_DayOfWeekMask(olMonday), S_OK);
        }
        // Saving is what stores the appointment and posts its creation. Tests that count
        // notifications therefore drain the window after calling this helper.
        EXPECT_EQ(appt->Save(), S_OK);
        return appt;
    }
    // The occurrence of a day of an appointment's pattern.
    HRESULT Occurrence(IAppointment* appt, DATE day, IAppointment** occurrence) {
        // The pattern object is released on return, while the occurrence goes on under its own
        // reference. When there is no pattern to be had, the out pointer is not written.
        Ptr<IRecurrencePattern> p;
        HRESULT hr = appt->GetRecurrencePattern(&p);
        return FAILED(hr) ? hr : p->GetOccurrence(day, occurrence);
    }

    // What was posted to the window so far (posting happens in the call
    // that makes the change, so nothing needs waiting for).
    std::vector<Posted> Drain(HWND w) {
        // Empties the window's queue and keeps the item messages in the order they came. The test
        // is an inclusive range, which relies on the deletion message being numbered between
        // creation and change. Other messages are removed and dropped, and a second call returns
        // only what came after the first.
        std::vector<Posted> out;
        MSG m;
        while (PeekMessageW(&m, w, 0, 0, PM_REMOVE))
            if (m.message >= PIM_ITEM_CREATED_REMOTE && m.message <= PIM_ITEM_CHANGED_REMOTE)
                out.push_back(Posted{m.message, m.wParam, m.lParam});
        return out;
    }

    // The deleter is a plain function pointer, which the captureless lambdas given to emplace_back
    // convert to. Clearing the vector releases the applications.
    std::vector<std::unique_ptr<IPOutlookApp2, void (*)(IPOutlookApp2*)>> apps_;
    std::vector<HWND> windows_;
};

TEST_F(Poom, ObjectIdentifiersAreUniqueAcrossFoldersAndCollectionsListThem) {
    IPOutlookApp2* app = NewApp(nullptr);
    ASSERT_NE(app, nullptr);
    const int types[] = {olContactItem, olAppointmentItem, olTaskItem, olContactItem};
    // Runs parallel to types: the item made at index i must be found in the folder at index i.
    // Contacts appear at both ends, so the later listing has two entries with other folders' items
    // stored between them.
    const int folders[] = {olFolderContacts, olFolderCalendar, olFolderTasks, olFolderContacts};
    std::vector<CEOID> oids;
    for (int type : types) {
        Ptr<IItem> item;
        item.p = NewItem(app, type);
        ASSERT_TRUE(item);
        // Starts at 1 so that the check for 0 proves get_Oid wrote the value instead of leaving
        // the variable alone.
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
        // The interface must be there exactly when the item came from the calendar, which here is
        // index 1. For the other three items the query has to fail.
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
    // Positions count from 1 and the loop ends at the first failure, so with two contacts Item(3)
    // ends it.
    for (int i = 1;; ++i) {
        Ptr<IDispatch> d;
        if (FAILED(items->Item(i, &d))) break;
        Ptr<IItem> item;
        ASSERT_EQ(d->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item)), S_OK);
        CEOID oid = 0;
        item->get_Oid(&oid);
        listed.push_back(oid);
    }
    // The contacts are listed in the order they were stored, and the appointment and task between
    // them do not show.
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
    // This application is created but not logged on. It goes into apps_ by hand because NewApp
    // would log it on.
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
        // Both lookups must agree in code and in leaving the out pointer null on failure; the Ex
        // form takes an extra argument and hands out an IItem directly.
        for (bool ex : {false, true}) {
            // The fault is set again before each of the two lookups, and the Ex form answers to
            // the same fault name. The cases and lookups that follow expect other results, so a
            // fault has to be used up by the call it hits.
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
    // The identifier lookup succeeds before the store-level deletion below, so the failure after
    // it comes from the item being gone. The object kept, which was loaded earlier, has to notice
    // that too.
    Ptr<IDispatch> d;
    ASSERT_EQ(app->GetItemFromOid(static_cast<long>(keptOid), &d), S_OK);
    ASSERT_EQ(qb::poom::DeleteItem(keptOid), S_OK);
    EXPECT_EQ(kept->Delete(), POOM_E_ITEM_NOT_FOUND);
}

// The model the device provider's echo counting relies on: which actions of
// one application make how many notifications at another.
TEST_F(Poom, NotificationModel) {
    // The writer has no window and asks for nothing, so what arrives at the watcher comes from the
    // writer's actions alone.
    HWND watcherWindow = NewWindow();
    IPOutlookApp2* writer = NewApp(nullptr);
    NewApp(watcherWindow, {olFolderContacts, olFolderCalendar, olFolderTasks});

    // Puts the subject without saving. The put stays pending in the item object until Save, which
    // is why several puts can share one notification.
    auto put = [](IItem* item, const WCHAR* subject) {
        CEPROPVAL v = RecText(PIMPR_SUBJECT, subject);
        return item->SetProps(0, 1, &v);
    };
    // Writes the picture property as a stream, or empties it when bytes is null. The commit flag
    // allows a write to be abandoned: the stream is then released uncommitted, and the table
    // expects no message for it.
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
    // Each row gives an action and the messages it must cause, in order. An empty list is a claim
    // too: the action has to be silent.
    struct Case {
        const char* what;
        bool fresh;  // acts on a new item (else on a stored one with subject "a")
        std::function<void(IItem*)> act;
        std::vector<UINT> expected;
    };
    // A save posts one message when the item is new or has had a put since its last save, whether
    // or not the value differs. A stream commit on a stored item posts its own. So put, commit and
    // save give two changes on a stored item, while on a new one the creation comes first and the
    // stream's change follows it.
    const Case cases[] = {
        {"new item saved", true, [&](IItem* i) { put(i, u"a"); i->Save(); }, {C}},
        {"new item saved with nothing put", true, [&](IItem* i) { i->Save(); }, {C}},
        {"save with nothing put", false, [&](IItem* i) { i->Save(); }, {}},
        {"a value equal to the old one", false, [&](IItem* i) { put(i, u"a"); i->Save(); }, {M}},
        {"several puts, one save", false, [&](IItem* i) { put(i, u"b"); put(i, u"c"); i->Save(); }, {M}},
        {"a deletion", false,
         [&](IItem* i) {
             // Removing a value goes through SetProps like any put, and counts as one for the save
             // that follows.
             CEPROPVAL v = RecDeleted(PIMPR_SUBJECT);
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
        // The rule holds per item kind, so the rows run for contacts and for tasks, with a new
        // item each time to keep pending puts of one row out of the next.
        for (int type : {olContactItem, olTaskItem}) {
            Ptr<IItem> item;
            item.p = NewItem(writer, type);
            ASSERT_TRUE(item);
            if (!c.fresh) {
                ASSERT_EQ(put(item.p, u"a"), S_OK);
                ASSERT_EQ(item->Save(), S_OK);
                // Throws away the creation message of the setup, leaving only what the action
                // causes.
                Drain(watcherWindow);
            }
            c.act(item.p);
            // Read after the action because a new item has no identifier before its save. It
            // follows that a deleted item must still tell its identifier, or the deletion row
            // would not match.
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
    // The five steps below should give two messages: the first save creates, the second has
    // nothing to say, and putting the same subject again makes the third save a change.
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

    // Attendees and the pattern are puts on the appointment; an occurrence's
    // deletion or save changes the appointment without being a put on it.
    auto occurrenceOf = [&](IAppointment* a, DATE day) {
        // The caller owns the occurrence and puts it in a Ptr. On failure the result is null.
        IAppointment* o = nullptr;
        EXPECT_EQ(Occurrence(a, day, &o), S_OK);
        return o;
    };
    auto removeAll = [](IAppointment* a) {
        Ptr<IRecipients> r;
        a->get_Recipients(&r);
        int n = 0;
        r->get_Count(&n);
        // Counts down because removing an entry moves the later ones up. With two attendees it
        // removes 2 and then 1; counting up, position 2 would be gone after the first removal.
        for (int i = n; i >= 1; --i) r->Remove(i);
    };
    // On an appointment without recurrence this creates the pattern and sets its type, and on a
    // weekly one it changes the type. Either way one save should give one message.
    auto setPattern = [](IAppointment* a, long type) {
        Ptr<IRecurrencePattern> p;
        a->GetRecurrencePattern(&p);
        p->put_RecurrenceType(type);
    };
    // One week after the start, so it is a Monday and an occurrence of the weekly test
    // appointment: 45299, or 8 January 2024.
    const DATE jan8 = kJan1 + 7;
    struct AppointmentCase {
        const char* what;
        bool recurring;  // a stored weekly appointment (else not recurring); two attendees either way
        std::function<void(IAppointment*)> act;
        std::vector<UINT> expected;
    };
    // The rows separate two paths. Attendee and pattern puts wait for the appointment's save,
    // while deleting or saving an occurrence posts a change at once and leaves the appointment
    // with nothing pending.
    const AppointmentCase calendar[] = {
        {"attendees removed, then a save", true, [&](IAppointment* a) { removeAll(a); a->Save(); }, {M}},
        {"an attendee added with an address, then a save", false,
         [&](IAppointment* a) {
             Ptr<IRecipients> r;
             a->get_Recipients(&r);
             // Adding the attendee and giving the address are two puts on the appointment, yet one
             // save turns them into a single change.
             Ptr<IRecipient> one;
             r->Add(Bstr(u"Cy"), &one);
             one->put_Address(Bstr(u"cy@x.org"));
             a->Save();
         },
         {M}},
        {"ClearRecurrencePattern, then a save", true, [&](IAppointment* a) { a->ClearRecurrencePattern(); a->Save(); },
         {M}},
        {"ClearRecurrencePattern of an appointment that does not recur, then a save", false,
         [&](IAppointment* a) { a->ClearRecurrencePattern(); a->Save(); }, {}},
        {"a pattern value, then a save", true, [&](IAppointment* a) { setPattern(a, olRecursDaily); a->Save(); },
         {M}},
        {"a new pattern, then a save", false, [&](IAppointment* a) { setPattern(a, olRecursDaily); a->Save(); }, {M}},
        {"the pattern asked for again, then a save", true,
         [&](IAppointment* a) {
             // Asking for a pattern that already exists changes nothing, so the save must be
             // silent. The rows that call setPattern differ from this one by the value they put.
             Ptr<IRecurrencePattern> p;
             a->GetRecurrencePattern(&p);
             a->Save();
         },
         {}},
        {"an occurrence deleted", true, [&](IAppointment* a) { Ptr<IAppointment> o; o.p = occurrenceOf(a, jan8); o->Delete(); },
         {M}},
        {"an occurrence changed and saved, then the appointment saved", true,
         [&](IAppointment* a) {
             Ptr<IAppointment> o;
             o.p = occurrenceOf(a, jan8);
             o->put_Subject(Bstr(u"moved"));
             o->Save();
             // The occurrence's save has posted the one change expected. This save finds no put on
             // the appointment itself and adds no second message.
             a->Save();
         },
         {M}},
        {"an occurrence's attendees removed and saved, then added and saved", true,
         [&](IAppointment* a) {
             Ptr<IAppointment> o;
             o.p = occurrenceOf(a, jan8);
             removeAll(o.p);
             o->Save();
             Ptr<IRecipients> r;
             o->get_Recipients(&r);
             // The new recipient is not wanted here, and a null out pointer is accepted for it.
             r->Add(Bstr(u"Di"), nullptr);
             o->Save();
         },
         {M, M}},
        {"an occurrence saved with nothing put", true,
         [&](IAppointment* a) { Ptr<IAppointment> o; o.p = occurrenceOf(a, jan8); o->Save(); }, {}},
        {"an occurrence deleted, then a put and a save", true,
         [&](IAppointment* a) {
             Ptr<IAppointment> o;
             o.p = occurrenceOf(a, jan8);
             // The deletion posts the first change, and the body put and saved below posts the
             // second. They are not merged into one.
             o->Delete();
             a->put_Body(Bstr(u"b"));
             a->Save();
         },
         {M, M}},
        {"a save with nothing put", true, [&](IAppointment* a) { a->Save(); }, {}},
    };
    for (const AppointmentCase& c : calendar) {
        Ptr<IAppointment> a;
        // A new appointment for each row, since several rows delete or change the occurrence of 8
        // January and would spoil it for the next one.
        a.p = StoredAppointment(writer, {u"Ann", u"Bob"}, c.recurring);
        ASSERT_TRUE(a);
        Drain(watcherWindow);
        c.act(a.p);
        long id = 0;
        a->get_Oid(&id);
        std::vector<Posted> expected;
        for (UINT m : c.expected) expected.push_back(Posted{m, static_cast<WPARAM>(id), olFolderCalendar});
        EXPECT_EQ(Drain(watcherWindow), expected) << c.what;
    }
}

TEST_F(Poom, NotificationsGoOnlyToOtherApplicationsThatAskedForTheFolder) {
    // Five applications get different messages from the same actions: the one that acts, one with
    // contacts only, one that did not ask, one without a window, and one that logged off.
    HWND wa = NewWindow(), wb = NewWindow(), wc = NewWindow(), we = NewWindow();
    IPOutlookApp2* a = NewApp(wa, {olFolderContacts, olFolderTasks});
    NewApp(wb, {olFolderContacts});          // contacts only
    NewApp(wc);                              // never asked
    NewApp(nullptr, {olFolderContacts});     // asked, but has no window
    // This one asks for contacts before it logs off, so its silence below is due to the logoff and
    // not to a missing request.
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
    CEPROPVAL v = RecText(PIMPR_SUBJECT, u"x");
    // Set directly in the store by identifier: it posts its change without a Save, and the acting
    // application hears of it although it made the item.
    ASSERT_EQ(qb::poom::SetItemProps(t, &v, 1), S_OK);
    ASSERT_EQ(qb::poom::DeleteItem(c), S_OK);

    const UINT C = PIM_ITEM_CREATED_REMOTE, M = PIM_ITEM_CHANGED_REMOTE, D = PIM_ITEM_DELETED_REMOTE;
    // The creations of both items are missing here because this application made them itself. The
    // two control surface changes follow in the order they were made.
    EXPECT_EQ(Drain(wa), (std::vector<Posted>{{M, t, olFolderTasks}, {D, c, olFolderContacts}}));
    // This one sees the contact created and deleted. The task's change does not come, since it did
    // not ask for that folder.
    EXPECT_EQ(Drain(wb), (std::vector<Posted>{{C, c, olFolderContacts}, {D, c, olFolderContacts}}));
    EXPECT_TRUE(Drain(wc).empty());
    EXPECT_TRUE(Drain(we).empty());
}

TEST_F(Poom, PropertiesComeBackInOneBufferWithMissingOnesFlagged) {
    IPOutlookApp2* app = NewApp(nullptr);
    Ptr<IItem> item;
    item.p = NewItem(app, olContactItem);
    // The first number is the low half of the time and the second the high half. The low half is
    // compared when the value is read back.
    FILETIME birthday{0x11223344, 0x01D00000};
    BYTE blob[] = {1, 2, 3};
    CEPROPVAL in[3] = {RecText(PIMPR_FIRST_NAME, u"Ann"), {}, {}};
    in[1].propid = PIMPR_BIRTHDAY;
    in[1].val.filetime = birthday;
    in[2].propid = 0x70000041;  // a blob property
    in[2].val.blob = CEBLOB{3, blob};
    ASSERT_EQ(item->SetProps(0, 3, in), S_OK);
    // A stream value cannot be put: the whole call is refused.
    CEPROPVAL bad[2] = {RecText(PIMPR_LAST_NAME, u"Lee"), {}};
    bad[1].propid = PIMPR_PICTURE;
    // The last name in the same call is sound, yet it must not be put either. The read below finds
    // it missing, so the values are checked before the first one is taken over.
    EXPECT_EQ(item->SetProps(0, 2, bad), E_INVALIDARG);
    ASSERT_EQ(item->Save(), S_OK);

    const CEPROPID ids[] = {PIMPR_FIRST_NAME, PIMPR_LAST_NAME, PIMPR_BIRTHDAY, 0x70000041, PIMPR_PICTURE};
    CEPROPVAL* vals = nullptr;
    ULONG size = 0;
    // With a null buffer and CEDB_ALLOWREALLOC the call allocates one block for the five values
    // and the data they point to. The caller frees it with LocalFree, so the strings and blobs
    // must be read before that.
    ASSERT_EQ(item->GetProps(ids, CEDB_ALLOWREALLOC, 5, &vals, &size, nullptr), S_OK);
    ASSERT_NE(vals, nullptr);
    // The reported size is that of the whole block, including the text and blob bytes behind the
    // array of values.
    EXPECT_EQ(LocalSize(vals), size);
    EXPECT_EQ(std::u16string(vals[0].val.lpwstr), u"Ann");
    EXPECT_EQ(vals[1].wFlags, CEDB_PROPNOTFOUND);  // Lee was never put
    EXPECT_EQ(vals[2].val.filetime.dwLowDateTime, birthday.dwLowDateTime);
    EXPECT_EQ(vals[3].val.blob.dwCount, 3u);
    EXPECT_EQ(vals[3].val.blob.lpb[2], 3);
    EXPECT_EQ(vals[4].wFlags, CEDB_PROPNOTFOUND);  // streams are read as streams

    // A fixed buffer that is too small says how much is needed.
    CEPROPVAL small[1];
    // The array has room for one value while five are asked for, and without the realloc flag the
    // call may not replace it.
    CEPROPVAL* fixed = small;
    ULONG fixedSize = sizeof small;
    EXPECT_EQ(item->GetProps(ids, 0, 5, &fixed, &fixedSize, nullptr), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    // The needed size equals what the allocating call used, so a caller can ask first and then
    // supply a buffer of that size.
    EXPECT_EQ(fixedSize, size);
    LocalFree(vals);

    // Streams: a missing one cannot be read; written and committed, it reads back.
    Ptr<IStream> s;
    EXPECT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_READ, &s), STG_E_FILENOTFOUND);
    // Opening for writing creates the stream that reading could not find.
    ASSERT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_WRITE, &s), S_OK);
    std::vector<BYTE> picture(2048);
    // The bytes vary with their position, wrapping at 256, so index 37 holds 259 - 256 = 3. Lost
    // or shifted data would show in the comparison.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(s->Write(picture.data(), static_cast<ULONG>(picture.size()), nullptr), S_OK);
    ASSERT_EQ(s->Commit(0), S_OK);
    // Taking the address of s releases the writing stream before the reading one is opened.
    ASSERT_EQ(item->OpenProperty(PIMPR_PICTURE, GENERIC_READ, &s), S_OK);
    std::vector<BYTE> back;
    for (;;) {
        BYTE chunk[1024];
        ULONG got = 0;
        ASSERT_EQ(s->Read(chunk, sizeof chunk, &got), S_OK);
        back.insert(back.end(), chunk, chunk + got);
        // A short read marks the end. The 2048 bytes fill two chunks exactly, so a third read must
        // succeed with 0 bytes to end the loop.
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
    // A date that was not put reads as this far-off day, and the call still succeeds. Callers must
    // compare with it instead of looking at the result code.
    EXPECT_EQ(start, 949998.0);
    // Half past nine is 9.5 hours, a fraction of about 0.3958 of the day; the end one hour later
    // is 10:30.
    const DATE nineThirty = 45292.0 + 9.5 / 24;  // 2024-01-01 09:30
    ASSERT_EQ(appt->put_Start(nineThirty), S_OK);
    ASSERT_EQ(appt->put_End(nineThirty + 1.0 / 24), S_OK);
    ASSERT_EQ(appt->Save(), S_OK);
    long oid = 0;
    ASSERT_EQ(appt->get_Oid(&oid), S_OK);

    // Reads the stored bytes past the automation interface, so the stored form itself is checked.
    // If the value is not 8 bytes long the time stays zero, which converts to the year 1601 and
    // fails the checks on the date.
    auto stored = [&](CEPROPID prop) {
        std::vector<BYTE> bytes;
        EXPECT_EQ(qb::poom::ReadItemProp(static_cast<CEOID>(oid), prop, &bytes), S_OK);
        FILETIME ft{};
        if (bytes.size() == 8) std::memcpy(&ft, bytes.data(), 8);
        SYSTEMTIME st{};
        EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
        return st;
    };
    SYSTEMTIME st = stored(PIMPR_START);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wHour, 9);
    EXPECT_EQ(st.wMinute, 30);
    // All day: from the start's midnight to the next midnight after the end.
    ASSERT_EQ(appt->put_AllDayEvent(VARIANT_TRUE), S_OK);
    ASSERT_EQ(appt->Save(), S_OK);
    st = stored(PIMPR_START);
    // The start moves from 09:00 back to 00:00 on the 1st, and the end from 10:30 on to 00:00 on
    // the 2nd, so the day is covered whole.
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wHour, 0);
    EXPECT_EQ(st.wMinute, 0);
    st = stored(PIMPR_END);
    EXPECT_EQ(st.wDay, 2);
    EXPECT_EQ(st.wHour, 0);
    Ptr<IItem> item;
    ASSERT_EQ(app->GetItemFromOidEx(static_cast<CEOID>(oid), 0, &item), S_OK);
    const CEPROPID ids[] = {PIMPR_ALL_DAY_EVENT};
    CEPROPVAL* vals = nullptr;
    ULONG size = 0;
    ASSERT_EQ(item->GetProps(ids, CEDB_ALLOWREALLOC, 1, &vals, &size, nullptr), S_OK);
    // The flag is compared with zero and not with a particular true value, as this property
    // interface need not use the same one as VARIANT_TRUE.
    EXPECT_NE(vals[0].val.boolVal, 0);
    LocalFree(vals);
}

TEST_F(Poom, ItemsAndIdentifiersSurviveAWorldReopen) {
    CEOID first = 0, second = 0;
    CEPROPVAL v[2] = {RecText(PIMPR_FIRST_NAME, u"Kept"), {}};
    BYTE pic[] = {9, 8, 7};
    // Here a stream property may be given as a blob, which an item's SetProps refuses. It is read
    // back through a stream after the restart.
    v[1].propid = PIMPR_PICTURE;
    v[1].val.blob = CEBLOB{3, pic};
    ASSERT_EQ(qb::poom::CreateItem(olFolderContacts, v, 2, &first), S_OK);
    // The count is 1, so the task takes the name and leaves the picture out. It is stored to use
    // up an identifier and then deleted.
    ASSERT_EQ(qb::poom::CreateItem(olFolderTasks, v, 1, &second), S_OK);
    ASSERT_EQ(qb::poom::DeleteItem(second), S_OK);

    // No application object exists yet in this test, so COM can be shut down before the world is
    // closed and opened again.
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
    // The buffer holds 8 bytes but the stream has 3, so the call succeeds and reports the shorter
    // count.
    ASSERT_EQ(s->Read(back, sizeof back, &got), S_OK);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(back[2], 7);
    std::vector<BYTE> name;
    ASSERT_EQ(qb::poom::ReadItemProp(first, PIMPR_FIRST_NAME, &name), S_OK);
    // Text is stored as two bytes per character, low byte first, without a terminator: four
    // letters make 8 bytes.
    EXPECT_EQ(mapitest::Bytes(name), (mapitest::Bytes{'K', 0, 'e', 0, 'p', 0, 't', 0}));
    // Identifiers are never given twice, even the last one deleted.
    CEOID third = 0;
    ASSERT_EQ(qb::poom::CreateItem(olFolderTasks, nullptr, 0, &third), S_OK);
    // At this point the contact is the one item left, so an identifier worked out from the stored
    // items could be second again. The highest one given must itself be kept across the restart.
    EXPECT_GT(third, second);
}

// The item store's file: a damaged, emptied or foreign file fails the
// application's logon (so nothing reads it as a store without items) and is
// left as it was; only a missing file is made, with an identity that a
// restart keeps.
TEST_F(Poom, OnlyAMissingFileIsMadeAndAnUnsoundOneFailsTheLogon) {
    const std::string path = qb::Device().Root() + "/pim.db";
    // Takes everything down from the inside out: applications, COM, the machine scope, then the
    // world. The file can be altered while nothing has it open, and the same layers are then built
    // up again in reverse.
    auto restart = [&](const std::function<void()>& between) {
        apps_.clear();
        CoUninitialize();
        scope_.reset();
        world_.Close();
        between();
        ASSERT_EQ(world_.Open(), S_OK);
        scope_.emplace(qb::Device());
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    };
    auto fill = [&] {
        // An ASSERT inside a lambda leaves just that lambda. This wrapper carries a failure in
        // restart outward, so that fill does not go on with a world that is not open.
        ASSERT_NO_FATAL_FAILURE(restart([&] {
            // The database's log and shared memory files go together with the main file, or
            // leftovers of the old store could be applied to the new one.
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        }));
        const std::u16string note(1000, u'n');
        CEPROPVAL v = RecText(PIMPR_FIRST_NAME, note.c_str());
        CEOID oid = 0;
        // Eighty items of 1000 two-byte characters come to 160,000 bytes of text, so the store is
        // spread over many pages and not just a header.
        for (int i = 0; i < 80; ++i) ASSERT_EQ(qb::poom::CreateItem(olFolderContacts, &v, 1, &oid), S_OK);
    };
    // Creating the application must succeed even over a damaged store; the trouble is reported by
    // Logon, whose code is returned for comparison.
    auto logon = [&] {
        IPOutlookApp2* app = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_ALL, IID_IPOutlookApp2,
                                   reinterpret_cast<void**>(&app)),
                  S_OK);
        if (!app) return E_POINTER;
        // Handing the application to apps_ lets the next restart release it before COM goes down.
        apps_.emplace_back(app, [](IPOutlookApp2* a) { a->Release(); });
        HRESULT hr = app->Logon(0);
        Ptr<IFolder> f;
        // Not logged on: nothing is read as an empty folder.
        if (FAILED(hr)) {
            EXPECT_EQ(app->GetDefaultFolder(olFolderContacts, &f), POOM_E_NOT_LOGGED_ON);
        }
        return hr;
    };
    // The checker gets the three steps as callbacks, along with the code that Logon must return
    // for an unsound file.
    storefiles::CheckStrictOpen(path, restart, fill, logon, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
}

TEST_F(Poom, TheApplicationLivesOnTheDeviceAndFailsWhereToldTo) {
    {
        // Makes the desktop the current machine until the closing brace, after which the fixture's
        // device scope applies again.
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
    // Each row names the call to fail and runs it. The item belongs to the test and is shared by
    // the last two rows: its put fails first, then its save.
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
             CEPROPVAL v = RecText(PIMPR_SUBJECT, u"s");
             return item->SetProps(0, 1, &v);
         }},
        {"IItem::Save", [&] { return item->Save(); }},
    };
    for (const Case& c : cases) {
        qb::InjectFault(c.call, static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_EQ(c.run(), E_ACCESSDENIED) << c.call;
    }
    std::vector<CEOID> none;
    // Read straight from the store, so the item object's own idea of its state plays no part.
    ASSERT_EQ(qb::poom::ListItems(olFolderContacts, &none), S_OK);
    EXPECT_TRUE(none.empty());  // the failed Save stored nothing
    // A call told to "fail" with a success code still fails.
    qb::InjectFault("IPOutlookApp::GetItemFromOid", static_cast<DWORD>(S_OK));
    Ptr<IDispatch> d;
    // The code has to become a failure, because a caller told S_OK would go on to use a null item.
    EXPECT_EQ(app->GetItemFromOid(1, &d), E_FAIL);
    EXPECT_EQ(d.p, nullptr);
    Ptr<IFolder> f;
    // A folder number that is not one of the default folders is a bad argument and not a missing
    // item.
    EXPECT_EQ(app->GetDefaultFolder(12, &f), E_INVALIDARG);
}

// Which days a pattern gives, as the occurrences of those days; and the end
// each way of ending gives the other.
TEST_F(Poom, PatternsGiveTheirOccurrencesByLocalDay) {
    IPOutlookApp2* app = NewApp(nullptr);
    using Setup = std::function<void(IRecurrencePattern*)>;
    // The setup turns a plain appointment on Monday 1 January, 09:00 to 10:00, into a recurring
    // one. The days then mix hits with near misses, so a pattern that is off by a day or a week
    // fails.
    struct Case {
        const char* what;
        Setup setup;
        std::vector<std::pair<DATE, bool>> days;  // a day and whether it has an occurrence
    };
    auto type = [](long t) { return [t](IRecurrencePattern* p) { EXPECT_EQ(p->put_RecurrenceType(t), S_OK); }; };
    // January and February 2024 have 31 + 29 = 60 days. A year after 1 January 2024 is 366 days,
    // and 31 + 28 more lead to 425.
    const DATE jan = kJan1, mar2024 = kJan1 + 60, mar2025 = kJan1 + 425;  // 2024-03-01, 2025-03-01
    // Offsets count from 1 January, so the 15th is jan + 14 and 15 February is jan + 45. In the
    // second row jan + 4 is a Friday and jan + 7 a Monday. In the third, the week from jan + 7 is
    // skipped, so 8 and 10 January have nothing.
    const Case cases[] = {
        {"daily every other day",
         [&](IRecurrencePattern* p) {
             type(olRecursDaily)(p);
             p->put_Interval(2);
         },
         {{jan, true}, {jan + 1, false}, {jan + 2, true}, {jan - 1, false}}},
        {"daily on weekdays",
         [&](IRecurrencePattern* p) {
             type(olRecursDaily)(p);
             p->put_DayOfWeekMask(olMonday | olTuesday | olWednesday | olThursday | olFriday);
         },
         {{jan + 4, true}, {jan + 5, false}, {jan + 6, false}, {jan + 7, true}}},
        {"every other week on Monday and Wednesday",
         [&](IRecurrencePattern* p) {
             type(olRecursWeekly)(p);
             p->put_Interval(2);
             p->put_DayOfWeekMask(olMonday | olWednesday);
         },
         {{jan + 2, true}, {jan + 7, false}, {jan + 9, false}, {jan + 14, true}, {jan + 16, true}}},
        {"monthly on the 15th",
         [&](IRecurrencePattern* p) {
             type(olRecursMonthly)(p);
             p->put_DayOfMonth(15);
         },
         {{jan + 14, true}, {jan + 45, true}, {jan + 44, false}, {jan, false}}},
        {"the last Friday of each month",
         [&](IRecurrencePattern* p) {
             type(olRecursMonthNth)(p);
             p->put_DayOfWeekMask(olFriday);
             // Instance 5 stands for the last one. January's Fridays are 5, 12, 19 and 26 and
             // February's end with the 23rd, so neither month has a fifth, yet jan + 25 and jan +
             // 53 must be hits.
             p->put_Instance(5);
         },
         {{jan + 25, true}, {jan + 53, true}, {jan + 18, false}}},
        {"yearly on 10 March",
         [&](IRecurrencePattern* p) {
             type(olRecursYearly)(p);
             p->put_MonthOfYear(3);
             p->put_DayOfMonth(10);
         },
         {{mar2024 + 9, true}, {mar2025 + 9, true}, {mar2024 + 10, false}}},
        {"the second Sunday of March",
         [&](IRecurrencePattern* p) {
             type(olRecursYearNth)(p);
             p->put_MonthOfYear(3);
             p->put_DayOfWeekMask(olSunday);
             // March 2024 has Sundays on the 3rd and 10th, March 2025 on the 2nd and 9th, hence
             // offset 9 in one year and 8 in the other.
             p->put_Instance(2);
         },
         {{mar2024 + 9, true}, {mar2025 + 8, true}, {mar2025 + 9, false}}},
        {"weekly, three times",
         [&](IRecurrencePattern* p) {
             type(olRecursWeekly)(p);
             // The count includes the start: 1, 8 and 15 January are the three, and the 22nd is
             // past the end.
             p->put_Occurrences(3);
         },
         {{jan + 14, true}, {jan + 21, false}}},
        {"daily up to 10 January",
         [&](IRecurrencePattern* p) {
             type(olRecursDaily)(p);
             // The afternoon time in the end date has no effect on the result: 10 January is the
             // last day included and the 11th is out.
             p->put_PatternEndDate(jan + 9 + Hours(15));
         },
         {{jan + 9, true}, {jan + 10, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ptr<IAppointment> a;
        a.p = StoredAppointment(app, {}, false);
        Ptr<IRecurrencePattern> p;
        ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
        c.setup(p.p);
        // Saved before the lookups, which then run through the pattern object obtained earlier, so
        // that object has to stay usable after the save.
        ASSERT_EQ(a->Save(), S_OK);
        for (const auto& [day, occurs] : c.days) {
            Ptr<IAppointment> o;
            // Any time of the day names it.
            HRESULT hr = p->GetOccurrence(day + Hours(23), &o);
            // A day outside the pattern gives the code of a missing item, not that of a bad
            // argument, and leaves the pointer null for the check below.
            EXPECT_EQ(hr, occurs ? S_OK : POOM_E_ITEM_NOT_FOUND) << day;
            if (!o) continue;
            DATE start = 0, end = 0;
            o->get_Start(&start);
            o->get_End(&end);
            // The occurrence has the appointment's time of day and not the 23:00 it was asked
            // with. The comparison allows for rounding, as the sums may be formed in a different
            // order.
            EXPECT_DOUBLE_EQ(start, day + Hours(9));
            EXPECT_DOUBLE_EQ(end, day + Hours(10));
            VARIANT_BOOL recurring = VARIANT_FALSE;
            o->get_IsRecurring(&recurring);
            EXPECT_EQ(recurring, VARIANT_TRUE);
        }
    }

    // Each way of ending tells the other.
    Ptr<IAppointment> a;
    a.p = StoredAppointment(app, {}, true);
    Ptr<IRecurrencePattern> p;
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    long n = 0;
    DATE end = 0;
    VARIANT_BOOL noEnd = VARIANT_FALSE;
    ASSERT_EQ(p->get_NoEndDate(&noEnd), S_OK);
    EXPECT_EQ(noEnd, VARIANT_TRUE);
    ASSERT_EQ(p->put_Occurrences(3), S_OK);
    ASSERT_EQ(p->get_PatternEndDate(&end), S_OK);
    // Three weekly occurrences from 1 January end on the 15th, which is jan + 14.
    EXPECT_EQ(end, jan + 14);
    ASSERT_EQ(p->put_PatternEndDate(jan + 30), S_OK);
    ASSERT_EQ(p->get_Occurrences(&n), S_OK);
    // The end date replaces the count of 3 put before. The Mondays are 1, 8, 15, 22 and 29
    // January.
    EXPECT_EQ(n, 5);  // the Mondays up to the 31st
    ASSERT_EQ(p->get_NoEndDate(&noEnd), S_OK);
    EXPECT_EQ(noEnd, VARIANT_FALSE);

    // An all-day appointment's occurrences run from midnight to midnight.
    ASSERT_EQ(a->put_AllDayEvent(VARIANT_TRUE), S_OK);
    ASSERT_EQ(a->Save(), S_OK);
    Ptr<IAppointment> o;
    ASSERT_EQ(p->GetOccurrence(jan + 7, &o), S_OK);
    DATE start = 0;
    o->get_Start(&start);
    o->get_End(&end);
    // The pattern was made while the appointment still ran from 09:00 to 10:00, so its occurrences
    // must follow the appointment's new times.
    EXPECT_EQ(start, jan + 7);
    EXPECT_EQ(end, jan + 8);
}

TEST_F(Poom, PatternValuesOutOfRangeAreRefusedAndPutNothing) {
    HWND watcherWindow = NewWindow();
    IPOutlookApp2* app = NewApp(nullptr);
    NewApp(watcherWindow, {olFolderCalendar});
    Ptr<IAppointment> a;
    a.p = StoredAppointment(app, {}, true);
    Ptr<IRecurrencePattern> p;
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    // Removes the creation message, so that silence at the end can be attributed to the refused
    // puts.
    Drain(watcherWindow);
    // A NaN compares false with both ends of a range. A check that looks for values too low or too
    // high would let it through, so it has a row of its own.
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::function<HRESULT()> put;
    };
    // Most values lie just outside their range: 0x80 is the bit after Saturday's 0x40, 2958466 is
    // the day after 31 December 9999, and -109206 is the day before 1 January 1601. Type 4 is a
    // gap within the known types, so a plain upper limit would not catch it.
    const Case cases[] = {
        {"type 4", [&] { return p->put_RecurrenceType(4); }},
        {"type 7", [&] { return p->put_RecurrenceType(7); }},
        {"interval 0", [&] { return p->put_Interval(0); }},
        {"interval 32768", [&] { return p->put_Interval(32768); }},
        {"instance 6", [&] { return p->put_Instance(6); }},
        {"a mask past Saturday", [&] { return p->put_DayOfWeekMask(0x80); }},
        {"day 32", [&] { return p->put_DayOfMonth(32); }},
        {"month 0", [&] { return p->put_MonthOfYear(0); }},
        {"no occurrences", [&] { return p->put_Occurrences(0); }},
        {"a start date that is no number", [&] { return p->put_PatternStartDate(nan); }},
        {"an end date past 9999", [&] { return p->put_PatternEndDate(2958466.0); }},
        {"a start time before 1601", [&] { return p->put_StartTime(-109206.0); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.put(), E_INVALIDARG) << c.what;
    long type = 0, interval = 0;
    p->get_RecurrenceType(&type);
    p->get_Interval(&interval);
    EXPECT_EQ(type, olRecursWeekly);
    // The refused calls for type and interval have left the weekly values as they were.
    EXPECT_EQ(interval, 1);
    // A save posts a change when there was a put since the last one, so this shows that a refused
    // value does not mark the appointment as changed.
    ASSERT_EQ(a->Save(), S_OK);
    EXPECT_TRUE(Drain(watcherWindow).empty());  // nothing was put
}

// Exceptions are kept beside their appointment: listed in day order with
// their original dates, the changed occurrence with its own values and
// attendees, the deleted one gone; they survive a restart and go with the
// pattern.
TEST_F(Poom, ExceptionsPersistWithTheirAppointmentAndGoWithItsPattern) {
    // The identifier is all that leaves the block below. The COM pointers inside it are released
    // at its end, ahead of the restart.
    long oid = 0;
    {
        IPOutlookApp2* app = NewApp(nullptr);
        Ptr<IAppointment> a;
        a.p = StoredAppointment(app, {u"Ann", u"Bob"}, true);
        a->get_Oid(&oid);
        Ptr<IAppointment> moved, gone;
        // The later day is fetched and saved before the earlier one is deleted, so the day order
        // of the list cannot come from the order of the changes.
        ASSERT_EQ(Occurrence(a.p, kJan1 + 14, &moved), S_OK);
        ASSERT_EQ(Occurrence(a.p, kJan1 + 7, &gone), S_OK);
        long occurrenceOid = 0;
        moved->get_Oid(&occurrenceOid);
        // An occurrence has no identifier of its own and answers with its appointment's.
        EXPECT_EQ(occurrenceOid, oid);
        ASSERT_EQ(moved->put_Subject(Bstr(u"moved")), S_OK);
        // Moves the occurrence of Monday the 15th at 09:00 to Tuesday the 16th at 11:00. The
        // exception must still be known by the original date.
        ASSERT_EQ(moved->put_Start(kJan1 + 15 + Hours(11)), S_OK);
        ASSERT_EQ(moved->put_End(kJan1 + 15 + Hours(12)), S_OK);
        Ptr<IRecipients> r;
        ASSERT_EQ(moved->get_Recipients(&r), S_OK);
        // Position 1 is Ann, so Bob is left for this occurrence. The appointment's own list must
        // keep both, which is checked on another occurrence after the restart.
        ASSERT_EQ(r->Remove(1), S_OK);
        ASSERT_EQ(moved->Save(), S_OK);
        ASSERT_EQ(gone->Delete(), S_OK);
        EXPECT_EQ(gone->Delete(), POOM_E_ITEM_NOT_FOUND);
        // An occurrence has no pattern of its own.
        Ptr<IRecurrencePattern> none;
        EXPECT_EQ(moved->GetRecurrencePattern(&none), E_UNEXPECTED);
        EXPECT_EQ(moved->ClearRecurrencePattern(), E_UNEXPECTED);
    }
    apps_.clear();
    CoUninitialize();
    ReopenWorld();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);

    IPOutlookApp2* app = NewApp(nullptr);
    Ptr<IAppointment> a;
    a.p = OpenAppointment(app, oid);
    ASSERT_TRUE(a);
    Ptr<IRecurrencePattern> p;
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    Ptr<IExceptions> list;
    ASSERT_EQ(p->get_Exceptions(&list), S_OK);
    int count = 0;
    ASSERT_EQ(list->get_Count(&count), S_OK);
    // Fatal, because the loop below relies on there being exactly two entries.
    ASSERT_EQ(count, 2);
    struct Expected {
        DATE original;
        // The dates are those the pattern gave, with its 09:00, and not the time the occurrence
        // was moved to.
        bool deleted;
    } expected[] = {{kJan1 + 7 + Hours(9), true}, {kJan1 + 14 + Hours(9), false}};
    for (int i = 1; i <= 2; ++i) {
        Ptr<IException> ex;
        ASSERT_EQ(list->Item(i, &ex), S_OK);
        DATE original = 0;
        VARIANT_BOOL deleted = VARIANT_FALSE;
        ASSERT_EQ(ex->get_OriginalDate(&original), S_OK);
        ASSERT_EQ(ex->get_Deleted(&deleted), S_OK);
        EXPECT_DOUBLE_EQ(original, expected[i - 1].original);
        EXPECT_EQ(deleted != VARIANT_FALSE, expected[i - 1].deleted);
        Ptr<IAppointment> item;
        // A deleted occurrence still has its entry in the list, but no item behind it.
        EXPECT_EQ(ex->get_AppointmentItem(&item), expected[i - 1].deleted ? POOM_E_ITEM_NOT_FOUND : S_OK);
        if (!item) continue;
        BSTR subject = nullptr;
        ASSERT_EQ(item->get_Subject(&subject), S_OK);
        EXPECT_EQ(Take(subject), u"moved");
        DATE start = 0;
        item->get_Start(&start);
        EXPECT_DOUBLE_EQ(start, kJan1 + 15 + Hours(11));
        Ptr<IRecipients> r;
        ASSERT_EQ(item->get_Recipients(&r), S_OK);
        int n = 0;
        r->get_Count(&n);
        ASSERT_EQ(n, 1);
        Ptr<IRecipient> bob;
        ASSERT_EQ(r->Item(1, &bob), S_OK);
        BSTR name = nullptr, address = nullptr;
        bob->get_Name(&name);
        bob->get_Address(&address);
        EXPECT_EQ(Take(name), u"Bob");
        EXPECT_EQ(Take(address), u"Bob@x.org");
    }
    // The position is checked before the out pointer is touched, so null will do here.
    EXPECT_EQ(list->Item(3, nullptr), E_INVALIDARG);
    Ptr<IAppointment> o;
    // The deleted day is still a Monday of the pattern, so this answer comes from the stored
    // exception.
    EXPECT_EQ(p->GetOccurrence(kJan1 + 7, &o), POOM_E_ITEM_NOT_FOUND);
    // Other occurrences are the appointment's.
    ASSERT_EQ(p->GetOccurrence(kJan1 + 21, &o), S_OK);
    BSTR subject = nullptr;
    o->get_Subject(&subject);
    EXPECT_EQ(Take(subject), u"a");
    Ptr<IRecipients> r;
    ASSERT_EQ(o->get_Recipients(&r), S_OK);
    int n = 0;
    r->get_Count(&n);
    EXPECT_EQ(n, 2);

    // Clearing the pattern drops them; a new pattern starts without.
    ASSERT_EQ(a->ClearRecurrencePattern(), S_OK);
    ASSERT_EQ(a->Save(), S_OK);
    // Assigning to p would not release the object held so far. Opening the appointment afresh
    // makes the next check read what was stored, not what the old object remembers.
    a.Reset();
    a.p = OpenAppointment(app, oid);
    VARIANT_BOOL recurring = VARIANT_TRUE;
    a->get_IsRecurring(&recurring);
    EXPECT_EQ(recurring, VARIANT_FALSE);
    // This makes a new pattern on an appointment that no longer recurs, so the save below stores
    // it as recurring again.
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    ASSERT_EQ(a->Save(), S_OK);
    ASSERT_EQ(p->get_Exceptions(&list), S_OK);
    ASSERT_EQ(list->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    // The day deleted under the old pattern is an occurrence again. The new one was given no
    // values and repeats daily, so 8 January falls in it.
    ASSERT_EQ(p->GetOccurrence(kJan1 + 7, &o), S_OK);
}

TEST_F(Poom, AnOccurrenceChangesOnlyOnceItsAppointmentIsStoredAsRecurring) {
    IPOutlookApp2* app = NewApp(nullptr);
    Ptr<IAppointment> a;
    // Not saved at first: the pattern and its occurrences can be looked at, but there is no stored
    // appointment yet to keep a change with.
    a.p = NewAppointment(app);
    ASSERT_EQ(a->put_Start(kJan1 + Hours(9)), S_OK);
    ASSERT_EQ(a->put_End(kJan1 + Hours(10)), S_OK);
    Ptr<IAppointment> o;
    ASSERT_EQ(Occurrence(a.p, kJan1 + 1, &o), S_OK);  // daily by default
    EXPECT_EQ(o->Delete(), E_UNEXPECTED);
    ASSERT_EQ(a->Save(), S_OK);
    // After the save the occurrence is fetched anew, and the deletion refused before now goes
    // through.
    ASSERT_EQ(Occurrence(a.p, kJan1 + 1, &o), S_OK);
    EXPECT_EQ(o->Delete(), S_OK);
    // A stored appointment that is not recurring (any more) has none.
    a.Reset();
    a.p = StoredAppointment(app, {}, false);
    Ptr<IRecurrencePattern> p;
    // The stored appointment does not recur. Asking for the pattern makes it recur in this object
    // alone until a save.
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    ASSERT_EQ(p->GetOccurrence(kJan1, &o), S_OK);
    EXPECT_EQ(o->put_Subject(Bstr(u"x")), S_OK);
    // The put before it succeeds because it only touches the occurrence in memory. Saving needs
    // the stored appointment to be recurring, and it is not.
    EXPECT_EQ(o->Save(), E_UNEXPECTED);
    ASSERT_EQ(a->ClearRecurrencePattern(), S_OK);
    // Without a pattern to search, the answer differs from POOM_E_ITEM_NOT_FOUND, which stands for
    // a day the pattern does not give. The pattern object is still held and must report this
    // itself.
    EXPECT_EQ(p->GetOccurrence(kJan1, &o), E_UNEXPECTED);
}

}  // namespace
