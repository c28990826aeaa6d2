// Feeds arbitrary property puts (names and values of any type) to the items
// of the calendar object model, through PutProperty and IDispatch::Invoke,
// mixed with gets, saves, deletes and commits.
#include "DayvexHost.h"

#include <win/windows.h>

#include <qb/tempworld.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The fuzz loop picks an entry with pick % 36, the number of names here: pick 37 gives index 1,
// UID, and pick 199 gives index 19, X-CV-EXCEPTIONOFID. Adding or moving a name therefore changes
// what a stored input does. The lower-case dtstart at the end puts DTSTART in another letter case.
const char16_t* const kNames[] = {
    u"SUMMARY", u"UID", u"LOCATION", u"DESCRIPTION", u"URL", u"DTSTART", u"X-CV-TZSTART", u"DTEND",
    u"X-CV-TZEND", u"DURATION", u"VALUE=DATE", u"DUE", u"COMPLETED", u"PRIORITY", u"X-WR-ALARMUID", u"TRIGGER",
    u"ATTENDEE", u"RRULE", u"RECURRENCE-ID", u"X-CV-EXCEPTIONOFID", u"X-CV-CRC", u"CN=", u"MAILTO:", u"FREQ",
    u"COUNT", u"UNTIL", u"INTERVAL", u"BYDAY", u"BYMONTHDAY", u"X-CV-INSTANCE", u"EXDATE", u"X-CV-EXDELETED",
    u"X-CV-OCCURRENCE-LASTDATE", u"X-CV-OBJTYPE", u"TZID", u"dtstart"};

// A cursor over the fuzzer's bytes, which it does not own. p and n move together, and a read past
// the end yields zeros instead of failing, so callers need no check of their own.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    template <class T>
    T Value() {
        T v{};
        // A short rest fills the front of the value and v{} leaves the other bytes zero: with 3
        // bytes left, an int32_t takes 3 and keeps one zero. memcpy is used because p may be
        // unaligned for T.
        size_t k = n < sizeof v ? n : sizeof v;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    std::u16string Text() {
        // Up to 47 UTF-16 units; a length byte of 50 asks for 2. The text stops early when fewer
        // than two bytes remain. Units may be zero or lone surrogates, so the callers pass the
        // length along with the data.
        size_t len = Byte() % 48;
        std::u16string s;
        for (size_t i = 0; i < len && n >= 2; ++i) s += static_cast<char16_t>(Value<uint16_t>());
        return s;
    }
};

std::string g_calendarHost;

// Every input loads and commits the calendar: its world lies in memory
// (/dev/shm) where the host has that and TMPDIR names nothing else, so that
// no input waits for a disk.
qb::TempWorld* OpenWorldInMemory() {
    const char* tmp = std::getenv("TMPDIR");
    if ((!tmp || !*tmp) && std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    // Static, so the world outlives this call and the returned pointer stays valid; TMPDIR has to
    // be settled before this line.
    static qb::TempWorld world("dayvexfuzz");
    return SUCCEEDED(world.Open()) ? &world : nullptr;
}

IDayvexManager* Setup() {
    if (!OpenWorldInMemory()) return nullptr;
    if (!dayvexhost::InstallDayvex() || !dayvexhost::PrepareCalendarFolder({"Fuzz"})) return nullptr;
    // Kept for the fuzz entry, which removes this file before each input.
    g_calendarHost = dayvexhost::HostPath(dayvexhost::CalendarFolder()) + "/Fuzz.ics";
    return dayvexhost::NewManager();
}

// The caller owns the result and must clear it, since case 0 allocates a string. A selector byte
// of 9 gives 9 % 7 = 2, a date; a remainder of 6 leaves the value empty.
VARIANT MakeValue(Input& in) {
    VARIANT v;
    VariantInit(&v);
    switch (in.Byte() % 7) {
        case 0: {
            std::u16string s = in.Text();
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
            break;
        }
        case 1: v.vt = VT_I4; v.lVal = in.Value<int32_t>(); break;
        case 2: v.vt = VT_DATE; v.date = in.Value<double>(); break;
        // Takes any 16-bit pattern, so values other than VARIANT_TRUE and VARIANT_FALSE get
        // through as well.
        case 3: v.vt = VT_BOOL; v.boolVal = static_cast<VARIANT_BOOL>(in.Value<int16_t>()); break;
        case 4: v.vt = VT_R8; v.dblVal = in.Value<double>(); break;
        case 5: v.vt = VT_I8; v.llVal = in.Value<int64_t>(); break;
        default: break;  // VT_EMPTY
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Setup runs on the first input only. A null result is kept too, and later inputs then return
    // at once.
    static IDayvexManager* mgr = Setup();
    if (!mgr) return 0;
    // Every input starts from an empty calendar.
    std::filesystem::remove(g_calendarHost);
    BSTR calendar = SysAllocString(u"Fuzz");
    mgr->Initialize(calendar);
    SysFreeString(calendar);
    Input in{data, size};
    std::vector<IDayvexItem*> items;
    const LONG types[] = {1, 2, 3, 203, 204};
    // The cap of 64 steps bounds the time a long input can take.
    for (int step = 0; step < 64 && in.n; ++step) {
        uint8_t op = in.Byte();
        // The first step has to make an item, because the steps below index into items. Later, op
        // 22 makes a new item, op 132 opens "none" and op 198 opens the time zone: all are
        // multiples of 11, told apart by the two top bits.
        if (items.empty() || op % 11 == 0) {
            IDayvexItem* item = nullptr;
            if (op & 0x80) {
                BSTR id = SysAllocString(op & 0x40 ? u"TZID:Eastern Time (US & Canada)" : u"none");
                mgr->Open(id, &item);
                SysFreeString(id);
            } else {
                mgr->New(types[in.Byte() % 5], &item);
            }
            if (item) items.push_back(item);
            continue;
        }
        IDayvexItem* item = items[in.Byte() % items.size()];
        uint8_t pick = in.Byte();
        std::u16string name = pick < 200 ? std::u16string(kNames[pick % (sizeof kNames / sizeof kNames[0])]) : in.Text();
        BSTR bname = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
        switch (op % 7) {
            case 0:
            case 1: {
                VARIANT v = MakeValue(in);
                item->PutProperty(bname, v);
                VariantClear(&v);
                break;
            }
            case 2: {
                // Through IDispatch, the way a script client calls it.
                VARIANT args[2];
                // IDispatch takes arguments last first, so the name sits in args[1] and the value
                // in args[0]. The name gets a string of its own, because clearing args[1] frees it
                // while bname is freed after the switch.
                args[1].vt = VT_BSTR;
                args[1].bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
                args[0] = MakeValue(in);
                DISPPARAMS dp{args, nullptr, 2, 0};
                item->Invoke(DISPID_DAYVEXITEM_PUTPROPERTY, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr,
                             nullptr);
                VariantClear(&args[0]);
                VariantClear(&args[1]);
                break;
            }
            case 3: {
                VARIANT out;
                VariantInit(&out);
                // An object that answers as an item joins the list, so later steps can work on
                // nested items. QueryInterface gives it its own reference, which lets the clear
                // below drop the one in out.
                if (SUCCEEDED(item->GetProperty(bname, &out)) && out.vt == VT_UNKNOWN && out.punkVal) {
                    void* p = nullptr;
                    if (SUCCEEDED(out.punkVal->QueryInterface(IID_IDayvexItem, &p)))
                        items.push_back(static_cast<IDayvexItem*>(p));
                }
                VariantClear(&out);
                break;
            }
            case 4: item->Save(); break;
            case 5: item->Delete(); break;
            default:
                // Reached when op % 7 is 6: op 139 commits, while op 13 lacks the top bit and does
                // nothing.
                if (op & 0x80) mgr->CommitChanges(VARIANT_TRUE);
                break;
        }
        SysFreeString(bname);
    }
    // One reference per entry, even if two entries name the same object. The manager stays for the
    // next input.
    for (IDayvexItem* item : items) item->Release();
    return 0;
}
