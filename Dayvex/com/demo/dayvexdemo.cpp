// dayvexdemo: the calendar step of the demo. In a fresh world (or the world
// folder given as the first argument) it installs and registers Dayvex.so,
// creates a calendar through the automation interfaces (an appointment with
// an alarm, a weekly meeting with an attendee, a task), commits it, edits it
// and prints the calendar file after each commit. A world folder given is
// locked as qbsim locks a world it changes (WorldLock.h).
#include "IDayvex.h"

#include <WorldLock.h>

#include <win/windows.h>

#include <qb/modules.h>
#include <qb/text.h>
#include <qb/world.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Path inside the simulated world, used both to install the module and to load it.
const char16_t kDayvexPath[] = u"C:\\Program Files\\Quillbridge\\Dayvex.dll";

// Reports a failed call on stderr and turns the result into a bool, so that steps can be chained
// with &&.
bool Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) std::fprintf(stderr, "dayvexdemo: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return SUCCEEDED(hr);
}

// Takes over the value: the VARIANT arrives as a shallow copy that shares its string with the
// caller's, and it is cleared here whether or not the call succeeded. A caller must not clear or
// reuse what it passed in.
HRESULT Put(IDayvexItem* item, const char16_t* name, VARIANT value) {
    BSTR n = SysAllocString(name);
    HRESULT hr = item->PutProperty(n, value);
    SysFreeString(n);
    VariantClear(&value);
    return hr;
}

// The string allocated here belongs to the returned VARIANT; passing it to Put frees it.
VARIANT Text(const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

VARIANT Long(LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// The 0 after the month is the day of the week, which the conversion does not need. The result
// counts days, with the time as a fraction: 12 May 2009 at noon becomes 39945.5.
VARIANT Date(WORD y, WORD m, WORD d, WORD h, WORD min) {
    SYSTEMTIME st{y, m, 0, d, h, min, 0, 0};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DATE;
    SystemTimeToVariantTime(&st, &v.date);
    return v;
}

// Automation's true is -1, not 1, hence the explicit constants.
VARIANT Bool(bool b) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// Maps a path of the simulated world to one on the host, which the standard file streams can open.
std::string HostOf(const std::u16string& path) {
    std::string host;
    qb::Desktop().HostPath(path, &host);
    return host;
}

// Asks the manager for the file name instead of building it, then reads the file from the host
// side, so the output shows what the commit really put on disk.
void PrintFile(IDayvexManager* mgr, const char* title) {
    BSTR name = nullptr;
    if (FAILED(mgr->get_FileName(&name))) return;
    std::string host = HostOf(name);
    std::ifstream in(host, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string s;
    for (char c : text.str())
        if (c != '\r') s += c;  // the file's CR LF shown as plain line ends
    std::printf("--- %s: %s\n%s", title, qb::ToUtf8(name).c_str(), s.c_str());
    SysFreeString(name);
}

int Run() {
    if (!Check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), "CoInitializeEx")) return 1;
    // The library has to be installed in the world before LoadLibraryW can find it under its
    // Windows path, and registered before the ProgID below can be resolved.
    HRESULT hr = qb::InstallModule(qb::Desktop(), kDayvexPath, std::string(QB_MODULE_DIR) + "/Dayvex.so");
    if (!Check(hr, "installing Dayvex.so")) return 1;
    HMODULE module = LoadLibraryW(kDayvexPath);
    auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    // A null reg covers both a library that did not load and an export that was not found.
    if (!reg || !Check(reg(), "DllRegisterServer")) return 1;

    // Windows Calendar's folder with a settings file that lists the calendar.
    WCHAR folder[MAX_PATH];
    SHGetSpecialFolderPathW(nullptr, folder, CSIDL_LOCAL_APPDATA, FALSE);
    PathAppendW(folder, u"Microsoft\\Windows Calendar\\Calendars");
    // An output stream does not create missing folders, so they are made first.
    std::filesystem::create_directories(HostOf(folder));
    // The temporary stream is closed at the end of the statement, so the settings are complete on
    // disk before the manager is created. The name listed matches the one given to Initialize.
    std::ofstream(HostOf(std::u16string(folder) + u"\\Settings.xml"))
        << "<?xml version=\"1.0\"?>\n<Settings><VCalendar><Name>'Demo'</Name></VCalendar></Settings>\n";

    CLSID clsid;
    if (!Check(CLSIDFromProgID(u"Corvanta.DayvexManager", &clsid), "CLSIDFromProgID")) return 1;
    IDayvexManager* mgr = nullptr;
    if (!Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDayvexManager,
                                reinterpret_cast<void**>(&mgr)),
               "CoCreateInstance"))
        return 1;
    BSTR name = SysAllocString(u"Demo");
    // From here on a failure no longer returns. It clears ok, the && chains skip the remaining
    // calls along with their arguments, and control still reaches the releases at the end.
    bool ok = Check(mgr->Initialize(name), "Initialize");
    SysFreeString(name);

    IDayvexItem* lunch = nullptr;
    ok = ok && Check(mgr->New(DAYVEX_ITEM_APPOINTMENT, &lunch), "New appointment");
    ok = ok && Check(Put(lunch, u"SUMMARY", Text(u"Lunch with Ann, at noon")), "SUMMARY");
    ok = ok && Check(Put(lunch, u"LOCATION", Text(u"Café Central")), "LOCATION");
    ok = ok && Check(Put(lunch, u"DTSTART", Date(2009, 5, 12, 12, 0)), "DTSTART");
    // Durations are given in milliseconds: 90 * 60 * 1000 is 5,400,000, an hour and a half.
    ok = ok && Check(Put(lunch, u"DURATION", Long(90 * 60 * 1000)), "DURATION");
    ok = ok && Check(Put(lunch, u"X-WR-ALARMUID", Bool(true)), "X-WR-ALARMUID");
    // Negative because the alarm comes before the start: -900,000 milliseconds is fifteen minutes
    // earlier, 11:45 for a noon lunch.
    ok = ok && Check(Put(lunch, u"TRIGGER", Long(-15 * 60 * 1000)), "TRIGGER");
    ok = ok && Check(lunch->Save(), "Save appointment");

    IDayvexItem* standup = nullptr;
    ok = ok && Check(mgr->New(DAYVEX_ITEM_APPOINTMENT, &standup), "New meeting");
    ok = ok && Check(Put(standup, u"SUMMARY", Text(u"Weekly standup")), "SUMMARY");
    ok = ok && Check(Put(standup, u"DTSTART", Date(2009, 5, 5, 9, 30)), "DTSTART");
    ok = ok && Check(Put(standup, u"DURATION", Long(30 * 60 * 1000)), "DURATION");
    ok = ok && Check(standup->Save(), "Save meeting");
    VARIANT uid;
    // Initialized outside the chain, so that the VariantClear at the end is valid even when
    // GetProperty was skipped.
    VariantInit(&uid);
    BSTR uidName = SysAllocString(u"UID");
    // The meeting's UID is what ties the pattern and the attendee below to it; each is a separate
    // item carrying the same UID.
    ok = ok && Check(standup->GetProperty(uidName, &uid), "UID");
    SysFreeString(uidName);
    IDayvexItem* rule = nullptr;
    ok = ok && Check(mgr->New(DAYVEX_ITEM_PATTERN, &rule), "New pattern");
    if (ok) {
        VARIANT u;
        VariantInit(&u);
        // Put frees what it is given, so it gets a deep copy. Passing uid itself would leave it
        // with a dangling string for the attendee and for the final clear.
        VariantCopy(&u, &uid);
        ok = Check(Put(rule, u"UID", u), "pattern UID");
    }
    ok = ok && Check(Put(rule, u"FREQ", Long(1)), "FREQ");
    ok = ok && Check(Put(rule, u"BYDAY", Long(0x04)), "BYDAY");
    ok = ok && Check(Put(rule, u"COUNT", Long(10)), "COUNT");
    ok = ok && Check(rule->Save(), "Save pattern");
    IDayvexItem* ann = nullptr;
    ok = ok && Check(mgr->New(DAYVEX_ITEM_ATTENDEE, &ann), "New attendee");
    if (ok) {
        VARIANT u;
        VariantInit(&u);
        VariantCopy(&u, &uid);
        ok = Check(Put(ann, u"UID", u), "attendee UID");
    }
    ok = ok && Check(Put(ann, u"CN=", Text(u"Ann Example")), "CN=");
    ok = ok && Check(Put(ann, u"MAILTO:", Text(u"ann@example.org")), "MAILTO:");
    ok = ok && Check(ann->Save(), "Save attendee");

    IDayvexItem* task = nullptr;
    ok = ok && Check(mgr->New(DAYVEX_ITEM_TASK, &task), "New task");
    ok = ok && Check(Put(task, u"SUMMARY", Text(u"File the expense report")), "SUMMARY");
    ok = ok && Check(Put(task, u"DUE", Date(2009, 5, 15, 17, 0)), "DUE");
    ok = ok && Check(Put(task, u"PRIORITY", Long(2)), "PRIORITY");
    ok = ok && Check(task->Save(), "Save task");
    // One commit writes all the items saved so far, which is why the file is printed only after
    // it.
    ok = ok && Check(mgr->CommitChanges(VARIANT_FALSE), "CommitChanges");
    if (ok) PrintFile(mgr, "created");

    // Edit through a walk of the calendar: move the lunch by an hour.
    IDayvexCollection* all = nullptr;
    ok = ok && Check(mgr->GetCollection(&all), "GetCollection");
    LONG count = 0;
    if (ok) all->GetCount(&count);
    std::printf("--- the calendar holds %d appointments and tasks\n", static_cast<int>(count));
    // While a collection lives the manager will not reload its file, so it is released as soon as
    // the count has been read.
    if (all) all->Release();
    // The same item object is edited again after the commit, with no new lookup. The lunch goes
    // from 12:00-13:30 to 13:00-14:00.
    ok = ok && Check(Put(lunch, u"DTSTART", Date(2009, 5, 12, 13, 0)), "DTSTART");
    ok = ok && Check(Put(lunch, u"DURATION", Long(60 * 60 * 1000)), "DURATION");
    ok = ok && Check(lunch->Save(), "Save appointment");
    ok = ok && Check(mgr->CommitChanges(VARIANT_FALSE), "CommitChanges");
    if (ok) PrintFile(mgr, "edited");

    VariantClear(&uid);
    // Pointers of items that were never created are still null after a failed step, hence the
    // test. Items go before the manager, and all of them before CoUninitialize, after which no COM
    // object may be used.
    for (IDayvexItem* item : {lunch, standup, rule, ann, task})
        if (item) item->Release();
    mgr->Release();
    CoUninitialize();
    return ok ? 0 : 1;
}

}  // namespace

// Another program holds the world: said once, before the wait.
void Waiting(const std::string& sentence) {
    // Goes to stderr so that the calendar text on stdout stays clean, and is flushed so that it
    // shows before the wait begins.
    std::fprintf(stderr, "dayvexdemo: %s\n", sentence.c_str());
    std::fflush(stderr);
}

constexpr const char* kUsage =
    "usage: dayvexdemo [world folder]\n"
    "Creates a calendar through Dayvex's automation interfaces in a fresh world\n"
    "(or in the world folder given), edits it and prints the file after each commit.\n";

int main(int argc, char** argv) {
    // A single argument starting with a dash is taken as an option, so a folder named -x has to be
    // given as ./-x. Help exits with 0 and wrong usage with 2, which keeps 1 for failures of the
    // run itself.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        const bool help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // A world folder given may be a qbsim world: its calendar is changed
    // under the lock qbsim's commands take, so that it never meets a sync
    // (held until the program ends).
    qb::harness::WorldLock lock;
    // Without an argument nothing is locked or opened here.
    if (argc > 1) {
        std::string error;
        std::error_code ec;
        // The error_code form keeps a failure from throwing.
        std::filesystem::create_directories(argv[1], ec);
        // The lock comes before OpenWorld, so the world is not opened while another program may
        // still be changing it.
        HRESULT hr = lock.Acquire(argv[1], qb::harness::WorldAccess::Change, Waiting, &error);
        if (SUCCEEDED(hr)) hr = qb::OpenWorld(argv[1], &error);
        if (FAILED(hr)) {
            // A failure may come without a sentence; the HRESULT in hex then stands in, and its
            // ten characters fit the buffer.
            if (error.empty()) {
                char code[16];
                std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
                error = code;
            }
            std::fprintf(stderr, "dayvexdemo: cannot open the world folder %s: %s\n", argv[1], error.c_str());
            return 1;
        }
    }
    // The lock belongs to main's scope and so outlasts the whole run.
    return Run();
}
