/*
 * Reads what the simulated desktop and device hold into plain view structures, prints them as
 * text, and changes either side the way a user would, by subject or display name. ReadWorld takes
 * one snapshot per machine; the Find and Count methods and DescribeWorld then work on those copies
 * alone. The helpers in the unnamed namespace act on whichever machine is in scope, so the public
 * functions that touch a store enter a MachineScope first, directly or through AddDesktopItem.
 * Lookups take the first exact match. Stores are opened per call, and failures travel back as
 * HRESULTs or, in a snapshot, as a sentence in place of the list.
 */
#include "WorldData.h"

#include <desktop/mailstore.h>
#include <desktop/wab.h>
#include <desktop/wabtags.h>
#include <device/mapi.h>
#include <qb/recordvalues.h>
#include <device/mapistore.h>
#include <device/mapitags.h>
#include <device/pimprops.h>
#include <device/poom.h>
#include <device/poomstore.h>
#include <win/automation.h>
#include <win/time.h>

#include <DayvexKeeper.h>
#include <PacketCodec.h>
#include <MessageSync.h>
#include <PimSync.h>
#include <qb/mapiprops.h>
#include <qb/imaging.h>
#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/storerefusals.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

namespace qb::harness {

namespace {

using qb::recvals::RecText;

// Has the same value as kAttachmentWanted but belongs to a message's PR_MSG_STATUS, not an
// attachment's. RequestDownload sets it and DescribeWorld tests it, so the two must go on sharing
// this constant.
constexpr ULONG kStatusWholeMessage = 0x00001000;
constexpr ULONG kStatusAttachments = 0x00200000;
constexpr ULONG kAttachmentWanted = 0x00001000;  // an attachment whose content travels
constexpr const char16_t* kDeviceAddress = u"dana@device.example";
// The address book keeps a contact's picture as PR_ICON with its MIME type
// beside it.
constexpr ULONG kPictureMimeType = PROP_TAG(PT_STRING8, 0x660D);

// Looks at the first two bytes of the PNG signature and calls everything else JPEG, including a
// picture of four bytes or fewer. Callers check for an empty picture before they ask.
const char* PictureMime(const std::vector<BYTE>& picture) {
    return picture.size() > 4 && picture[0] == 0x89 && picture[1] == 'P' ? "image/png" : "image/jpeg";
}

// Joins little-endian byte pairs and drops terminators at the end, so 41 00 42 00 00 00 becomes
// "AB". An odd last byte is ignored, and empty input gives an empty string, which is how an absent
// property comes out.
std::string FromUtf16Bytes(const std::vector<BYTE>& bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return ToUtf8(text);
}

// Little-endian: 01 02 00 00 reads as 0x201. Fewer than four bytes give 0, so a property that
// could not be read counts as no flags set. Bytes past the fourth are ignored, which lets the
// calendar reader hand over the tail of a longer value. The top byte is widened before its shift
// to keep it out of an int's sign bit.
DWORD ReadDword(const std::vector<BYTE>& bytes) {
    return bytes.size() >= 4 ? bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24 : 0;
}

// ---- Calendar items ("Dayvex") ------------------------------------------------------------

std::string When(const FILETIME& ft) {
    // The time is printed as stored, with no shift to a local zone, which matches FileTimeOf
    // storing the given clock time unshifted. A time that cannot be converted gives an empty
    // string.
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
    return text;
}

FILETIME FileTimeOf(const CalendarTime& t) {
    // The 0 after the month is the day of the week, a field SystemTimeToFileTime ignores. Seconds
    // and milliseconds are 0 too, so a time written here and printed by When comes back to the
    // minute. If the conversion fails, the zeroed FILETIME is returned.
    SYSTEMTIME st{t.year, t.month, 0, t.day, t.hour, t.minute, 0, 0};
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

// What a keeper's packet tells: the top level only, nested packets (an
// attendee, an exception) are counted by their count properties.
CalendarView DescribePacket(const std::vector<BYTE>& packet) {
    CalendarView view;
    // Tags may come in any order, and a field whose tag is absent keeps the view's default.
    // Unknown tags are passed over.
    for (const auto& [tag, value] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size()))) {
        if (tag == PKT_ITEM_KIND) {
            view.kind = PacketReadU32(value);
        } else if (tag == PIMPR_SUBJECT) {
            view.subject = ToUtf8(ReadPacketText(value));
        } else if (tag == PIMPR_START || tag == PIMPR_TASK_DUE_DATE) {
            // An appointment carries a start and a task a due date; both land in the one field,
            // and view.kind tells which is meant.
            view.when = When(PacketReadFileTime(value));
        } else if (tag == PKT_RECURRENCE_TYPE) {
            // The tag's presence is what counts here; its value is not looked at.
            view.recurring = true;
        } else if (tag == PKT_ATTENDEE_COUNT) {
            view.attendees = PacketReadU32(value);
        } else if (tag == PKT_EXCEPTION_COUNT) {
            view.exceptions = PacketReadU32(value);
        }
    }
    return view;
}

// On the desktop machine.
std::vector<CalendarView> ReadDesktopCalendar() {
    std::vector<CalendarView> items;
    for (const KeptPacket& kept : ListKeptPackets()) items.push_back(DescribePacket(kept.packet));
    return items;
}

// Compares the whole subject, case included, and takes the first match, so a second item with the
// same subject is out of reach until the first is gone or renamed. *found is written on a match
// and otherwise left as it was.
HRESULT FindKept(const std::string& subject, KeptPacket* found) {
    for (KeptPacket& kept : ListKeptPackets())
        if (DescribePacket(kept.packet).subject == subject) {
            *found = std::move(kept);
            return S_OK;
        }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// Builds a packet by hand and stores it. Kind 1 gets a start, an end one hour later and an all-day
// flag of 0; another kind gets the start time as its due date instead. Each append runs if the
// ones before it succeeded, so hr holds the first failure and a half-built packet is not written.
HRESULT AddDesktopItem(DWORD kind, const std::string& subject, const CalendarTime& when) {
    MachineScope onDesktop(Desktop());
    const std::u16string text = ToUtf16(subject);
    const FILETIME start = FileTimeOf(when);
    // A FILETIME counts units of 100 nanoseconds, so 36,000,000,000 of them make 3600 seconds. The
    // halves are joined to 64 bits first so that a carry out of the low half reaches the high one.
    const ULONGLONG hourLater =
        (static_cast<ULONGLONG>(start.dwHighDateTime) << 32 | start.dwLowDateTime) + 36000000000ull;
    const FILETIME end{static_cast<DWORD>(hourLater), static_cast<DWORD>(hourLater >> 32)};
    const DWORD timed = 0;
    CPacketBuffer packet;
    if (!ResetPacket(&packet, 256)) return E_OUTOFMEMORY;
    HRESULT hr = AppendProperty(&packet, PKT_ITEM_KIND, &kind);
    if (SUCCEEDED(hr)) hr = AppendProperty(&packet, PIMPR_SUBJECT, text.c_str());
    if (kind == 1) {
        if (SUCCEEDED(hr)) hr = AppendProperty(&packet, PIMPR_ALL_DAY_EVENT, &timed);
        if (SUCCEEDED(hr)) hr = AppendProperty(&packet, PIMPR_START, &start);
        if (SUCCEEDED(hr)) hr = AppendProperty(&packet, PIMPR_END, &end);
    } else if (SUCCEEDED(hr)) {
        hr = AppendProperty(&packet, PIMPR_TASK_DUE_DATE, &start);
    }
    if (FAILED(hr)) return hr;
    // The id passed is 0 for an added item; SetDesktopCalendarSubject passes the id of the packet
    // it rewrites.
    return WriteKeptPacket(0, packet.m_pStart, PacketSize(&packet), nullptr);
}

// Pocket Outlook's object model, as another application on the device uses
// it: logged on while the object lives.
class CPoomSession {
public:
    CPoomSession() {
        // The result is remembered because CoUninitialize must match a successful CoInitializeEx,
        // and S_FALSE, for a thread already initialized, counts as one. A failure such as a
        // different threading model does not stop the next step, since COM is already running on
        // the thread then.
        comInitialized_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        hr_ = CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp2,
                               reinterpret_cast<void**>(&app_));
        if (SUCCEEDED(hr_)) hr_ = app_->Logon(0);
    }
    // The order matters: the application object has to be released while COM is still up, so
    // CoUninitialize comes last.
    ~CPoomSession() {
        if (app_) {
            app_->Logoff();
            app_->Release();
        }
        if (comInitialized_) CoUninitialize();
    }
    CPoomSession(const CPoomSession&) = delete;
    CPoomSession& operator=(const CPoomSession&) = delete;
    HRESULT Status() const { return hr_; }
    // The pointer is lent without a reference of its own. Use it after Status has shown success,
    // and not beyond the life of the session.
    IPOutlookApp2* App() const { return app_; }

private:
    bool comInitialized_ = false;
    HRESULT hr_ = E_FAIL;
    IPOutlookApp2* app_ = nullptr;
};

// Returns an appointment the caller must release, or null when the oid does not open or the item
// is something else, such as a task. QueryInterface takes its own reference, so the IDispatch is
// released on both paths.
IAppointment* OpenAppointment(IPOutlookApp2* app, long oid) {
    IDispatch* item = nullptr;
    if (FAILED(app->GetItemFromOid(oid, &item))) return nullptr;
    IAppointment* appointment = nullptr;
    if (FAILED(item->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appointment)))) appointment = nullptr;
    item->Release();
    return appointment;
}

// What only the object model tells of an appointment: its recurrence, its
// attendees and its pattern's exceptions.
void ReadAppointmentModel(IPOutlookApp2* app, CEOID oid, CalendarView* view) {
    IAppointment* appointment = OpenAppointment(app, static_cast<long>(oid));
    // Every failure in this function is quiet: the field concerned keeps its default and the item
    // still appears in the list with its subject and time.
    if (!appointment) return;
    VARIANT_BOOL recurring = VARIANT_FALSE;
    view->recurring = SUCCEEDED(appointment->get_IsRecurring(&recurring)) && recurring;
    int count = 0;
    IRecipients* recipients = nullptr;
    if (SUCCEEDED(appointment->get_Recipients(&recipients))) {
        if (SUCCEEDED(recipients->get_Count(&count))) view->attendees = static_cast<size_t>(count);
        recipients->Release();
    }
    IRecurrencePattern* pattern = nullptr;
    // Asked for only when the item already recurs, because GetRecurrencePattern is also the call
    // by which AddRecurrence turns a plain appointment into a recurring one. Reading must not have
    // that effect.
    if (view->recurring && SUCCEEDED(appointment->GetRecurrencePattern(&pattern))) {
        IExceptions* exceptions = nullptr;
        if (SUCCEEDED(pattern->get_Exceptions(&exceptions))) {
            if (SUCCEEDED(exceptions->get_Count(&count))) view->exceptions = static_cast<size_t>(count);
            exceptions->Release();
        }
        pattern->Release();
    }
    appointment->Release();
}

// On the device machine.
// *failure: the first failure to list a folder (S_OK when both were read).
std::vector<CalendarView> ReadDeviceCalendar(HRESULT* failure) {
    std::vector<CalendarView> items;
    *failure = S_OK;
    // Subject and time come from the item store directly, so a failed logon does not empty the
    // list. It costs the recurrence, attendee and exception details, which is why Status is tested
    // again for each appointment.
    CPoomSession poom;
    for (const auto& [folder, kind] : {std::pair{olFolderCalendar, 1}, std::pair{olFolderTasks, 2}}) {
        std::vector<CEOID> oids;
        if (HRESULT hr = qb::poom::ListItems(folder, &oids); FAILED(hr)) {
            // The loop goes on to the other folder after a failure, and a later failure does not
            // replace the first one reported. The caller decides whether to keep a partial list;
            // ReadDevice discards it.
            if (SUCCEEDED(*failure)) *failure = hr;
            continue;
        }
        for (CEOID oid : oids) {
            CalendarView view;
            view.kind = static_cast<DWORD>(kind);
            std::vector<BYTE> bytes;
            if (qb::poom::ReadItemProp(oid, PIMPR_SUBJECT, &bytes) == S_OK) view.subject = FromUtf16Bytes(bytes);
            // The eight bytes are a FILETIME with its low half first, so bytes 0 to 3 become
            // dwLowDateTime and the vector built from offset 4 supplies dwHighDateTime. The size
            // test protects that offset, and a shorter value leaves view.when empty.
            if (qb::poom::ReadItemProp(oid, kind == 1 ? PIMPR_START : PIMPR_TASK_DUE_DATE, &bytes) == S_OK &&
                bytes.size() >= 8)
                view.when = When(FILETIME{ReadDword(bytes), ReadDword({bytes.begin() + 4, bytes.end()})});
            if (kind == 1 && SUCCEEDED(poom.Status())) ReadAppointmentModel(poom.App(), oid, &view);
            items.push_back(std::move(view));
        }
    }
    return items;
}

HRESULT FindDeviceCalendarItem(const std::string& subject, CEOID* found) {
    // Appointments are searched before tasks, so an appointment hides a task of the same subject
    // from the rename and delete functions. A folder that cannot be listed is skipped, and the
    // search may then end in "not found".
    for (int folder : {olFolderCalendar, olFolderTasks}) {
        std::vector<CEOID> oids;
        if (FAILED(qb::poom::ListItems(folder, &oids))) continue;
        for (CEOID oid : oids) {
            std::vector<BYTE> bytes;
            if (qb::poom::ReadItemProp(oid, PIMPR_SUBJECT, &bytes) == S_OK && FromUtf16Bytes(bytes) == subject) {
                *found = oid;
                return S_OK;
            }
        }
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// Makes an appointment recur weekly, made.weekly times, on the weekday of its start. The
// appointment is neither saved nor released here; AddDeviceAppointment does both afterwards.
HRESULT AddRecurrence(IAppointment* appointment, const NewAppointment& made) {
    IRecurrencePattern* pattern = nullptr;
    HRESULT hr = appointment->GetRecurrencePattern(&pattern);
    if (FAILED(hr)) return hr;
    SYSTEMTIME weekday{};
    // The trip through FILETIME is there to get wDayOfWeek filled in, since CalendarTime has no
    // weekday. For 8 January 2024, a Monday, it gives 1, and the mask becomes 1 << 1, which is 2.
    // Sunday is 0 and gives mask 1.
    FILETIME ft = FileTimeOf(made.start);
    FileTimeToSystemTime(&ft, &weekday);
    // The pattern type comes first because the weekday mask has a meaning only once the pattern is
    // weekly.
    hr = pattern->put_RecurrenceType(olRecursWeekly);
    if (SUCCEEDED(hr)) hr = pattern->put_DayOfWeekMask(1L << weekday.wDayOfWeek);
    if (SUCCEEDED(hr)) hr = pattern->put_Occurrences(made.weekly);
    pattern->Release();
    return hr;
}

HRESULT DeleteOccurrence(IPOutlookApp2* app, long oid, const CalendarTime& start, int occurrence) {
    SYSTEMTIME st{start.year, start.month, 0, start.day, 0, 0, 0, 0};
    DATE day = 0;
    if (!SystemTimeToVariantTime(&st, &day)) return E_INVALIDARG;
    // A DATE counts days, so a week is 7.0, and occurrences are numbered from 1. With a start of 8
    // January, occurrence 2 adds 7 and gives 15 January. The time of day was left at midnight
    // above, as the day alone picks the occurrence.
    day += 7.0 * (occurrence - 1);
    IAppointment* appointment = OpenAppointment(app, oid);
    if (!appointment) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    IRecurrencePattern* pattern = nullptr;
    HRESULT hr = appointment->GetRecurrencePattern(&pattern);
    // The pattern is a separate reference, so the appointment can go before the result is checked,
    // which spares a second release on the error path. The pattern is let go the same way after
    // GetOccurrence.
    appointment->Release();
    if (FAILED(hr)) return hr;
    IAppointment* one = nullptr;
    hr = pattern->GetOccurrence(day, &one);
    pattern->Release();
    if (FAILED(hr)) return hr;
    hr = one->Delete();
    one->Release();
    return hr;
}

// Splits at semicolons and skips empty pieces, so "a;;b;" gives "a" and "b" and an empty list
// gives none. Spaces are kept as part of the piece they stand in.
std::vector<std::string> SplitAddresses(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    std::string token;
    while (std::getline(in, token, ';'))
        if (!token.empty()) out.push_back(token);
    return out;
}

// ---- Desktop -------------------------------------------------------------------------------

HRESULT OpenMail(DesktopMailStore* store) { return DesktopMailStore::Open("", store); }

// Gives special folders the same fixed English names that ReadDevice uses, so one folder name
// serves SideView::FindMail on both sides. An inbox-type folder that has a parent keeps its own
// name, so it is not mixed up with the top-level Inbox.
std::string FolderName(const MailFolderInfo& folder) {
    switch (folder.special) {
    case FOLDER_INBOX: return folder.parent == 0 ? "Inbox" : folder.name;
    case FOLDER_OUTBOX: return "Outbox";
    case FOLDER_SENT: return "Sent Items";
    case FOLDER_DELETED: return "Deleted Items";
    default: return folder.name;
    }
}

// The first message with this subject, by the store's id order.
HRESULT FindDesktopMail(DesktopMailStore& store, const std::string& subject, MESSAGEID* id) {
    // State is not looked at, so a message already marked deleted still matches. Folders are taken
    // in the order the store lists them, and within each the first hit ends the search.
    for (const MailFolderInfo& folder : store.Folders())
        for (const MailMessageInfo& m : store.Messages(folder.id))
            if (m.subject == subject) {
                *id = m.id;
                return S_OK;
            }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// The desktop user's address book, open for one call.
class AddressBook {
public:
    // WABOpen fills both pointers. The other methods use them without a null check, so callers
    // must see Status succeed before they call Container, Entries, Open or Find.
    AddressBook() { hr_ = WABOpen(&book_, &wab_, nullptr, 0); }
    ~AddressBook() {
        if (book_) book_->Release();
        if (wab_) wab_->Release();
    }
    AddressBook(const AddressBook&) = delete;
    AddressBook& operator=(const AddressBook&) = delete;
    HRESULT Status() const { return hr_; }

    // The personal address book's container.
    HRESULT Container(ULONG flags, IABContainer** container) {
        // The entry identifier is allocated by the address book and has to be freed through the
        // same IWABObject. Pass 0 as flags to read and MAPI_MODIFY to create or delete entries. On
        // success the caller owns the container and releases it.
        ULONG cb = 0;
        LPENTRYID pab = nullptr;
        HRESULT hr = book_->GetPAB(&cb, &pab);
        if (FAILED(hr)) return hr;
        ULONG type = 0;
        hr = book_->OpenEntry(cb, pab, &IID_IABContainer, flags, &type, reinterpret_cast<IUnknown**>(container));
        wab_->FreeBuffer(pab);
        return hr;
    }
    // Entry identifiers and display names of the contacts; *failure (when
    // asked) the failure that kept the list from being read whole.
    std::vector<std::pair<std::vector<BYTE>, std::string>> Entries(HRESULT* failure = nullptr) {
        std::vector<std::pair<std::vector<BYTE>, std::string>> out;
        HRESULT ignored = S_OK;
        // A reference, so each assignment to hr below is also the caller's result, whichever way
        // the function is left. Without a caller's variable it falls on ignored. Entries read
        // before a failure are still returned, so a caller that needs the whole list must test
        // *failure.
        HRESULT& hr = failure ? *failure : ignored;
        IABContainer* container = nullptr;
        hr = Container(0, &container);
        if (FAILED(hr)) return out;
        IMAPITable* table = nullptr;
        hr = container->GetContentsTable(0, &table);
        if (SUCCEEDED(hr)) {
            SizedSPropTagArray(3, columns) = {3, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_OBJECT_TYPE}};
            table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
            LPSRowSet rows = nullptr;
            // Rows are fetched one at a time. The end of the table is a success with no rows,
            // which leaves hr succeeded; a failed QueryRows also ends the loop but leaves hr
            // failed. The empty last set still needs freeing, which happens after the loop.
            while (SUCCEEDED(hr = table->QueryRows(1, 0, &rows)) && rows && rows->cRows == 1) {
                const SPropValue* p = rows->aRow[0].lpProps;
                // Columns come back in the order set above, and a property the entry lacks arrives
                // under an error tag, hence the tag tests before each value. Distribution lists
                // are left out; a row with no readable type is kept. Identifier and name are
                // copied because FreeProws takes the row's memory with it.
                if (p[0].ulPropTag == PR_ENTRYID && !(p[2].ulPropTag == PR_OBJECT_TYPE && p[2].Value.l == MAPI_DISTLIST))
                    out.push_back({std::vector<BYTE>(p[0].Value.bin.lpb, p[0].Value.bin.lpb + p[0].Value.bin.cb),
                                   p[1].ulPropTag == PR_DISPLAY_NAME_A ? p[1].Value.lpszA : ""});
                FreeProws(rows);
                rows = nullptr;
            }
            if (rows) FreeProws(rows);
            table->Release();
        }
        container->Release();
        return out;
    }
    // Opens an entry with its default interface, null being passed for the interface id.
    // MAPI_MODIFY is needed before SetDesktopContact can save it, and the caller releases the
    // result.
    HRESULT Open(const std::vector<BYTE>& id, ULONG flags, IMAPIProp** entry) {
        ULONG type = 0;
        return book_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                nullptr, flags, &type, reinterpret_cast<IUnknown**>(entry));
    }
    // Takes the first contact whose display name is exactly the one given. Entries is called
    // without a failure variable, so a list that could not be read also ends in "not found" here.
    HRESULT Find(const std::string& name, std::vector<BYTE>* id) {
        for (auto& [entry, display] : Entries())
            if (display == name) {
                *id = entry;
                return S_OK;
            }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    IWABObject* Wab() const { return wab_; }

private:
    IAddrBook* book_ = nullptr;
    IWABObject* wab_ = nullptr;
    HRESULT hr_;
};

ContactView ReadDesktopContact(AddressBook& book, const std::vector<BYTE>& id) {
    ContactView view;
    IMAPIProp* entry = nullptr;
    // An entry that does not open yields an empty view, which ReadDesktop still adds, so the
    // contact count stays equal to the number of entries.
    if (FAILED(book.Open(id, 0, &entry))) return view;
    SizedSPropTagArray(4, tags) = {4, {PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A, PR_MOBILE_TELEPHONE_NUMBER_A, PR_ICON}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // GetProps reports success with a warning when some properties are missing and marks those
    // slots with an error tag. Matching each tag therefore picks out just the values that exist.
    // The strings are copied into the view before the single FreeBuffer releases the whole array.
    if (SUCCEEDED(entry->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values)) && values) {
        for (ULONG i = 0; i < count; ++i) {
            const SPropValue& v = values[i];
            if (v.ulPropTag == PR_DISPLAY_NAME_A) view.name = v.Value.lpszA;
            if (v.ulPropTag == PR_EMAIL_ADDRESS_A) view.email = v.Value.lpszA;
            if (v.ulPropTag == PR_MOBILE_TELEPHONE_NUMBER_A) view.phone = v.Value.lpszA;
            if (v.ulPropTag == PR_ICON) view.pictureBytes = v.Value.bin.cb;
        }
        book.Wab()->FreeBuffer(values);
    }
    entry->Release();
    return view;
}

HRESULT SetDesktopContact(AddressBook& book, IMAPIProp* entry, std::vector<SPropValue> values) {
    (void)book;
    // The values hold pointers to the caller's text and picture bytes, so those must stay alive
    // until this returns. An empty list skips SetProps but still saves. KEEP_OPEN_READWRITE leaves
    // the entry usable, and the caller releases it.
    HRESULT hr = values.empty() ? S_OK : entry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (SUCCEEDED(hr)) hr = entry->SaveChanges(KEEP_OPEN_READWRITE);
    return hr;
}

// Why a store's items cannot be listed: what its stand-in noted of the file
// it keeps (a part of whose path each of `files` is), else the failure's
// code. The notes are read, not taken: a sync in this process still hears
// of them.
std::string Unreadable(Machine& machine, const std::string& store, const std::vector<std::string>& files, HRESULT hr) {
    for (const std::string& reason : NotedStoreRefusals(machine))
        for (const std::string& file : files)
            if (reason.find(file) != std::string::npos) return store + " cannot be read: " + reason;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return store + " cannot be read (" + code + ")";
}

// Reads mail, contacts and calendar one after the other, each on its own: a mail store that does
// not open leaves its sentence in mailUnreadable and the other two are still read. The desktop
// must already be the machine in scope.
SideView ReadDesktop() {
    SideView side;
    DesktopMailStore store;
    if (const HRESULT hr = OpenMail(&store); FAILED(hr)) {
        side.mailUnreadable = Unreadable(Desktop(), "the mail store", {"/Mail Store/"}, hr);
    } else {
        for (const MailFolderInfo& folder : store.Folders()) {
            for (const MailMessageInfo& m : store.Messages(folder.id)) {
                MailView view;
                view.folder = FolderName(folder);
                view.subject = m.subject;
                // The store records unread, the view records read, so the bit is turned round
                // here. AddDesktopMail does the reverse when it fills in its options.
                view.read = !(m.state & MSG_UNREAD);
                view.deleted = (m.state & MSG_DELETED) != 0;
                view.attachmentCount = m.attachments;
                side.mail.push_back(std::move(view));
            }
        }
    }
    AddressBook book;
    HRESULT hr = book.Status();
    std::vector<std::pair<std::vector<BYTE>, std::string>> entries;
    // Entries writes into the same hr that held the status of opening, so one test below covers
    // both a book that did not open and a list that broke off. In either case the entries gathered
    // so far are not shown.
    if (SUCCEEDED(hr)) entries = book.Entries(&hr);
    if (FAILED(hr))
        side.contactsUnreadable = Unreadable(Desktop(), "the address book", {".wab"}, hr);
    else
        for (auto& [id, name] : entries) side.contacts.push_back(ReadDesktopContact(book, id));
    side.calendar = ReadDesktopCalendar();
    return side;
}

// ---- Device --------------------------------------------------------------------------------

// The synchronized message store and its folders.
struct DeviceStore {
    // Opaque MAPI identifiers, filled in together by OpenDeviceStore. Rely on them only after it
    // has succeeded, since a failure part way leaves the later ones empty.
    qb::mapi::EntryId store, inbox, outbox, sent, deleted;
};

// Finds the store by the identifier kept in the registry, or by transport name when that value is
// absent, has another type or cannot be read. The four folder identifiers are then properties of
// the store, and the first that is missing ends the call with its error.
HRESULT OpenDeviceStore(DeviceStore* out) {
    std::vector<BYTE> id(1024);
    // size goes in as the room available and comes back as the length stored. A value longer than
    // 1024 bytes makes the query fail, which leads to the search by transport. A shorter one is
    // why the vector is cut to size below: left-over zero bytes would become part of the
    // identifier.
    DWORD type = 0, size = static_cast<DWORD>(id.size());
    HKEY key = nullptr;
    bool found = false;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        found = RegQueryValueExW(key, u"TREntryID", nullptr, &type, id.data(), &size) == ERROR_SUCCESS &&
                type == REG_BINARY;
        RegCloseKey(key);
    }
    if (found) {
        id.resize(size);
        out->store = id;
    } else {
        // There is no break, so if several stores share the transport name the last one listed is
        // taken.
        for (const qb::mapi::StoreRow& row : qb::mapi::ListStores())
            if (EqualsNoCase(row.transport, u"Tessaril")) out->store = row.entryId;
        if (out->store.empty()) return MAPI_E_NOT_FOUND;
    }
    HRESULT hr = qb::mapi::SpecialFolder(out->store, PR_CE_IPM_INBOX_ENTRYID, &out->inbox);
    if (SUCCEEDED(hr)) hr = qb::mapi::SpecialFolder(out->store, PR_IPM_OUTBOX_ENTRYID, &out->outbox);
    if (SUCCEEDED(hr)) hr = qb::mapi::SpecialFolder(out->store, PR_IPM_SENTMAIL_ENTRYID, &out->sent);
    if (SUCCEEDED(hr)) hr = qb::mapi::SpecialFolder(out->store, PR_IPM_WASTEBASKET_ENTRYID, &out->deleted);
    return hr;
}

// A device MAPI session of the harness, for what the store's control
// surface does not reach (recipients, attachment contents).
class DeviceSession {
public:
    // A failed logon is not reported; session_ stays null and Open then returns null. Reading mail
    // goes on without attachments in that case, while ComposeDeviceMail turns it into E_FAIL.
    DeviceSession() {
        if (SUCCEEDED(MAPIInitialize(nullptr))) {
            initialized_ = true;
            MAPILogonEx(0, nullptr, nullptr, 0, &session_);
        }
    }
    // Logoff and Release come before MAPIUninitialize because the session must not outlive the
    // library it came from. The flag keeps the last call matched to a MAPIInitialize that
    // succeeded.
    ~DeviceSession() {
        if (session_) {
            session_->Logoff(0, 0, 0);
            session_->Release();
        }
        if (initialized_) MAPIUninitialize();
    }
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    IMessage* Open(const qb::mapi::EntryId& id, ULONG flags) {
        if (!session_) return nullptr;
        ULONG type = 0;
        IUnknown* unknown = nullptr;
        if (FAILED(session_->OpenEntry(static_cast<ULONG>(id.size()),
                                       reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, flags, &type,
                                       &unknown)))
            return nullptr;
        // The identifier may name something other than a message. The cast is right only for
        // MAPI_MESSAGE, where the default interface is IMessage; anything else is released here.
        // The caller releases the message it gets.
        if (type == MAPI_MESSAGE) return static_cast<IMessage*>(unknown);
        unknown->Release();
        return nullptr;
    }

private:
    bool initialized_ = false;
    IMAPISession* session_ = nullptr;
};

// Reports two sizes per attachment: size is what the attachment's property states, content is the
// number of bytes actually present. DescribeWorld uses content to tell an attachment that has
// arrived from one known by name.
std::vector<AttachmentView> ReadAttachments(IMessage* message) {
    std::vector<AttachmentView> out;
    IMAPITable* table = nullptr;
    if (FAILED(message->GetAttachmentTable(MAPI_UNICODE, &table))) return out;
    SizedSPropTagArray(3, columns) = {3, {PR_ATTACH_NUM, PR_ATTACH_FILENAME_W, PR_ATTACH_SIZE}};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    LPSRowSet rows = nullptr;
    while (SUCCEEDED(table->QueryRows(1, 0, &rows)) && rows && rows->cRows == 1) {
        const SPropValue* p = rows->aRow[0].lpProps;
        AttachmentView a;
        if (p[1].ulPropTag == PR_ATTACH_FILENAME_W) a.name = ToUtf8(WView(p[1].Value.lpszW));
        if (p[2].ulPropTag == PR_ATTACH_SIZE) a.size = p[2].Value.ul;
        IAttach* attach = nullptr;
        // The table gives the number by which an attachment is opened. One that cannot be opened,
        // or has no data property, is still listed with content left at its default.
        if (p[0].ulPropTag == PR_ATTACH_NUM && SUCCEEDED(message->OpenAttach(p[0].Value.ul, nullptr, 0, &attach))) {
            SizedSPropTagArray(1, data) = {1, {PR_ATTACH_DATA_BIN}};
            ULONG count = 0;
            LPSPropValue values = nullptr;
            if (SUCCEEDED(attach->GetProps(reinterpret_cast<LPSPropTagArray>(&data), 0, &count, &values)) && values) {
                if (values[0].ulPropTag == PR_ATTACH_DATA_BIN) a.content = values[0].Value.bin.cb;
                MAPIFreeBuffer(values);
            }
            attach->Release();
        }
        out.push_back(std::move(a));
        FreeProws(rows);
        rows = nullptr;
    }
    if (rows) FreeProws(rows);
    table->Release();
    return out;
}

// Drops the error and returns whatever was read, so callers see an unreadable property as empty
// bytes: empty text through FromUtf16Bytes, 0 through ReadDword. Where absence has to be told from
// emptiness, call ReadProp directly as the body lookup does.
std::vector<BYTE> Prop(const qb::mapi::EntryId& id, ULONG tag) {
    std::vector<BYTE> bytes;
    qb::mapi::ReadProp(id, tag, &bytes);
    return bytes;
}

MailView ReadDeviceMail(DeviceSession& session, const qb::mapi::EntryId& id, const std::string& folder) {
    MailView view;
    view.folder = folder;
    view.subject = FromUtf16Bytes(Prop(id, PR_SUBJECT_W));
    view.read = (ReadDword(Prop(id, PR_MESSAGE_FLAGS)) & MSGFLAG_READ) != 0;
    view.status = ReadDword(Prop(id, PR_MSG_STATUS));
    view.messageClass = FromUtf16Bytes(Prop(id, PR_MESSAGE_CLASS_W));
    std::vector<BYTE> body;
    // The body may sit under any of three tags, tried in turn until one returns exactly S_OK.
    // Plain Unicode text comes first, so it is shown in preference to markup. The second tag holds
    // 8-bit text and is copied byte for byte, while the first and third go through the UTF-16
    // conversion.
    if (qb::mapi::ReadProp(id, PR_BODY_W, &body) == S_OK)
        view.body = FromUtf16Bytes(body);
    else if (qb::mapi::ReadProp(id, PR_BODY_HTML_A, &body) == S_OK)
        view.body.assign(body.begin(), body.end());
    else if (qb::mapi::ReadProp(id, PROP_TAG(PT_UNICODE, 0x1013), &body) == S_OK)
        view.body = FromUtf16Bytes(body);
    if (IMessage* message = session.Open(id, 0)) {
        view.attachments = ReadAttachments(message);
        message->Release();
    }
    view.attachmentCount = view.attachments.size();
    return view;
}

HRESULT FindDeviceMail(const std::string& subject, qb::mapi::EntryId* id, qb::mapi::EntryId* folderId = nullptr) {
    DeviceStore store;
    HRESULT hr = OpenDeviceStore(&store);
    if (FAILED(hr)) return hr;
    // The order decides which of several messages with one subject is meant: a copy in the Inbox
    // comes before one in Deleted Items, which is searched last. A folder whose listing fails adds
    // no identifiers, and the search moves on.
    for (const qb::mapi::EntryId* folder : {&store.inbox, &store.outbox, &store.sent, &store.deleted}) {
        std::vector<qb::mapi::EntryId> ids;
        qb::mapi::ListMessages(*folder, &ids);
        for (const auto& m : ids)
            if (FromUtf16Bytes(Prop(m, PR_SUBJECT_W)) == subject) {
                *id = m;
                if (folderId) *folderId = *folder;
                return S_OK;
            }
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// Reads a text property of an item, giving an empty string when it is absent. It shares its name
// with the RecText brought in by the using-declaration, which takes a property id and a text and
// builds a value to write; the argument types choose between them.
std::string RecText(CEOID oid, CEPROPID prop) {
    std::vector<BYTE> bytes;
    return qb::poom::ReadItemProp(oid, prop, &bytes) == S_OK ? FromUtf16Bytes(bytes) : std::string();
}

ContactView ReadDeviceContact(CEOID oid) {
    ContactView view;
    view.name = RecText(oid, PIMPR_FILEAS);
    // With no file-as name the view is given first and last name with a space between, as in "Ann
    // Lee". If one of them is missing the other stands alone, without a stray space.
    if (view.name.empty()) {
        const std::string first = RecText(oid, PIMPR_FIRST_NAME), last = RecText(oid, PIMPR_LAST_NAME);
        view.name = last.empty() ? first : first.empty() ? last : first + " " + last;
    }
    view.email = RecText(oid, PIMPR_EMAIL1_ADDRESS);
    view.phone = RecText(oid, PIMPR_MOBILE_TELEPHONE_NUMBER);
    std::vector<BYTE> picture;
    if (qb::poom::ReadItemProp(oid, PIMPR_PICTURE, &picture) == S_OK) view.pictureBytes = picture.size();
    return view;
}

HRESULT FindDeviceContact(const std::string& name, CEOID* oid) {
    std::vector<CEOID> oids;
    HRESULT hr = qb::poom::ListItems(olFolderContacts, &oids);
    if (FAILED(hr)) return hr;
    // Compares the name as ReadDeviceContact works it out, so a contact without a file-as name is
    // found under its first and last name. What a snapshot shows is therefore what the change
    // functions accept.
    for (CEOID o : oids)
        if (ReadDeviceContact(o).name == name) {
            *oid = o;
            return S_OK;
        }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// Fills each list or, when its store fails, the matching "unreadable" text. The device must
// already be the machine in scope.
SideView ReadDevice() {
    SideView side;
    DeviceStore store;
    HRESULT hr = OpenDeviceStore(&store);
    if (SUCCEEDED(hr)) {
        // Opened once for all folders and closed with this block, before contacts and calendar are
        // read.
        DeviceSession session;
        const std::pair<const qb::mapi::EntryId*, const char*> folders[] = {
            {&store.inbox, "Inbox"}, {&store.outbox, "Outbox"}, {&store.sent, "Sent Items"}, {&store.deleted, "Deleted Items"}};
        for (const auto& [folder, name] : folders) {
            std::vector<qb::mapi::EntryId> ids;
            hr = qb::mapi::ListMessages(*folder, &ids);
            if (FAILED(hr)) break;
            for (const auto& id : ids) side.mail.push_back(ReadDeviceMail(session, id, name));
        }
    }
    const std::string messageStore = Device().Root() + "/mapi.db", itemStore = Device().Root() + "/pim.db";
    // hr holds either the failure to open the store or the first folder that could not be listed.
    // Messages already read are thrown away, so a partial list does not pass for the whole one.
    if (FAILED(hr)) {
        side.mail.clear();
        side.mailUnreadable = Unreadable(Device(), "the synchronized message store", {messageStore}, hr);
    }
    std::vector<CEOID> oids;
    hr = qb::poom::ListItems(olFolderContacts, &oids);
    if (FAILED(hr))
        side.contactsUnreadable = Unreadable(Device(), "Pocket Outlook's store", {itemStore}, hr);
    else
        for (CEOID oid : oids) side.contacts.push_back(ReadDeviceContact(oid));
    // Sets hr afresh, to S_OK when both folders were read, so a contacts failure above does not
    // carry over. Contacts and calendar share one item store and so name the same file when they
    // fail.
    side.calendar = ReadDeviceCalendar(&hr);
    if (FAILED(hr)) {
        side.calendar.clear();
        side.calendarUnreadable = Unreadable(Device(), "Pocket Outlook's store", {itemStore}, hr);
    }
    return side;
}


}  // namespace

// ---- Views ---------------------------------------------------------------------------------

const MailView* SideView::FindMail(const std::string& subject, const std::string& folder) const {
    // An empty folder means any folder. The pointer leads into this view's own vector and stays
    // good until the view is changed or destroyed; null means no match.
    for (const MailView& m : mail)
        if (m.subject == subject && (folder.empty() || m.folder == folder)) return &m;
    return nullptr;
}

// Uses the same test as FindMail but goes through the whole list, which shows duplicates that
// FindMail hides behind the first match.
size_t SideView::CountMail(const std::string& subject, const std::string& folder) const {
    return static_cast<size_t>(std::count_if(mail.begin(), mail.end(), [&](const MailView& m) {
        return m.subject == subject && (folder.empty() || m.folder == folder);
    }));
}

const ContactView* SideView::FindContact(const std::string& name) const {
    for (const ContactView& c : contacts)
        if (c.name == name) return &c;
    return nullptr;
}

size_t SideView::CountContacts(const std::string& name) const {
    return static_cast<size_t>(
        std::count_if(contacts.begin(), contacts.end(), [&](const ContactView& c) { return c.name == name; }));
}

// Appointments and tasks share this list, so the subject alone can match either; look at the
// result's kind where that matters. CountCalendar counts both together in the same way.
const CalendarView* SideView::FindCalendar(const std::string& subject) const {
    for (const CalendarView& c : calendar)
        if (c.subject == subject) return &c;
    return nullptr;
}

size_t SideView::CountCalendar(const std::string& subject) const {
    return static_cast<size_t>(
        std::count_if(calendar.begin(), calendar.end(), [&](const CalendarView& c) { return c.subject == subject; }));
}

// Each machine is read in a block of its own, so the desktop's scope has ended before the device's
// begins. The result is made of copies: later changes to either machine do not show in it, and a
// new call is needed to see them.
WorldView ReadWorld() {
    WorldView view;
    {
        MachineScope onDesktop(Desktop());
        view.desktop = ReadDesktop();
    }
    {
        MachineScope onDevice(Device());
        view.device = ReadDevice();
    }
    return view;
}

std::string DescribeWorld(const WorldView& view) {
    std::ostringstream out;
    auto side = [&](const char* title, const SideView& s, bool device) {
        out << title << "\n";
        // The map sorts folders by name, so Deleted Items comes before Inbox whatever order the
        // store listed them in. A folder without messages has no entry and is not printed. The
        // pointers refer to the view passed in, which outlives this call.
        std::map<std::string, std::vector<const MailView*>> byFolder;
        for (const MailView& m : s.mail) byFolder[m.folder].push_back(&m);
        // A store that cannot be read is said so, never listed as empty.
        if (!s.mailUnreadable.empty())
            out << "  Mail: " << s.mailUnreadable << "\n";
        else if (byFolder.empty())
            out << "  no mail\n";
        for (const auto& [folder, messages] : byFolder) {
            out << "  " << folder << " (" << messages.size() << ")\n";
            for (const MailView* m : messages) {
                out << "    " << (m->read ? "  " : "* ") << m->subject;
                if (m->deleted) out << "  [marked deleted]";
                if (device) {
                    // Each branch supplies its own closing bracket: 30720 bytes present gives
                    // "[report.pdf, 30720 bytes]", and none gives "[report.pdf, name only]". The
                    // desktop's view has a count but no attachment list, hence the separate
                    // wording for it below.
                    for (const AttachmentView& a : m->attachments)
                        out << "  [" << a.name << (a.content ? ", " + std::to_string(a.content) + " bytes]" : ", name only]");
                    if (m->status & kStatusWholeMessage) out << "  [whole message asked for]";
                } else if (m->attachmentCount) {
                    out << "  [" << m->attachmentCount << " attachment" << (m->attachmentCount > 1 ? "s]" : "]");
                }
                out << "\n";
            }
        }
        if (!s.contactsUnreadable.empty())
            out << "  Contacts: " << s.contactsUnreadable << "\n";
        else
            out << "  Contacts (" << s.contacts.size() << ")\n";
        // Runs after the "cannot be read" text as well, which is harmless because ReadDesktop and
        // ReadDevice leave the list empty in that case.
        for (const ContactView& c : s.contacts) {
            out << "    " << c.name;
            if (!c.email.empty()) out << "  <" << c.email << ">";
            if (!c.phone.empty()) out << "  " << c.phone;
            if (c.pictureBytes) out << "  [picture, " << c.pictureBytes << " bytes]";
            out << "\n";
        }
        if (!s.calendarUnreadable.empty())
            out << "  Calendar: " << s.calendarUnreadable << "\n";
        else
            out << "  Calendar (" << s.calendar.size() << ")\n";
        for (const CalendarView& c : s.calendar) {
            out << "    " << (c.kind == 2 ? "task " : "appt ") << c.subject << "  " << (c.kind == 2 ? "due " : "") << c.when;
            // The view knows only whether an item recurs, not how; weekly is the one pattern
            // AddRecurrence makes.
            if (c.recurring) out << "  [weekly]";
            if (c.attendees) out << "  [" << c.attendees << " attendees]";
            if (c.exceptions) out << "  [" << c.exceptions << (c.exceptions > 1 ? " exceptions]" : " exception]");
            out << "\n";
        }
    };
    side("Desktop (mail client, address book, calendar stand-in; * unread)", view.desktop, false);
    side("Device (synchronized message store and Pocket Outlook; * unread)", view.device, true);
    return out.str();
}

// ---- Desktop changes -----------------------------------------------------------------------

HRESULT AddDesktopMail(const NewMail& mail) {
    MachineScope onDesktop(Desktop());
    DesktopMailStore store;
    HRESULT hr = OpenMail(&store);
    if (FAILED(hr)) return hr;
    MailFields fields;
    fields.from = {mail.fromName, mail.fromAddress};
    // Recipients are given by address alone, so their display name is left empty. Several may be
    // listed with semicolons between them.
    for (const std::string& address : SplitAddresses(mail.to)) fields.to.push_back({"", address});
    fields.subject = mail.subject;
    fields.text = mail.text;
    fields.html = mail.html;
    for (const NewMail::File& f : mail.files) fields.attachments.push_back({f.name, "application/octet-stream", f.data});
    AddOptions options;
    options.unread = !mail.read;
    MESSAGEID id = 0;
    // The message goes straight into the Inbox as if it had been received, unread unless mail.read
    // says otherwise. Its new id is not passed on, since the other functions find mail by subject.
    return store.AddMessage(store.SpecialFolder(FOLDER_INBOX), fields, options, &id);
}

HRESULT SetDesktopRead(const std::string& subject, bool read) {
    MachineScope onDesktop(Desktop());
    DesktopMailStore store;
    MESSAGEID id = 0;
    HRESULT hr = OpenMail(&store);
    if (SUCCEEDED(hr)) hr = FindDesktopMail(store, subject, &id);
    return SUCCEEDED(hr) ? store.SetRead(id, read) : hr;
}

HRESULT DeleteDesktopMail(const std::string& subject) {
    MachineScope onDesktop(Desktop());
    DesktopMailStore store;
    MESSAGEID id = 0;
    HRESULT hr = OpenMail(&store);
    if (SUCCEEDED(hr)) hr = FindDesktopMail(store, subject, &id);
    // Marks the message instead of removing it: it stays in its folder, a snapshot reports it with
    // deleted set, and CountMail still counts it.
    return SUCCEEDED(hr) ? store.SetState(id, MSG_DELETED, MSG_DELETED) : hr;
}

HRESULT AddDesktopContact(const NewContact& contact) {
    MachineScope onDesktop(Desktop());
    AddressBook book;
    if (FAILED(book.Status())) return book.Status();
    IABContainer* container = nullptr;
    HRESULT hr = book.Container(MAPI_MODIFY, &container);
    if (FAILED(hr)) return hr;
    // New entries are made from a template, and the container names its default one for a person
    // in this property. CreateEntry reads the identifier out of templ, so the buffer is freed only
    // after that call.
    SizedSPropTagArray(1, tag) = {1, {PR_DEF_CREATE_MAILUSER}};
    ULONG count = 0;
    LPSPropValue templ = nullptr;
    IMAPIProp* entry = nullptr;
    hr = container->GetProps(reinterpret_cast<LPSPropTagArray>(&tag), 0, &count, &templ);
    if (SUCCEEDED(hr))
        hr = container->CreateEntry(templ->Value.bin.cb, reinterpret_cast<LPENTRYID>(templ->Value.bin.lpb), 0, &entry);
    if (templ) book.Wab()->FreeBuffer(templ);
    container->Release();
    if (FAILED(hr)) return hr;
    // These two are named variables because values keeps pointers into them until the entry is
    // saved. A temporary would be gone before SetDesktopContact reads it.
    const std::string display = contact.DisplayName();
    const std::string mime = contact.picture.empty() ? "" : PictureMime(contact.picture);
    std::vector<SPropValue> values;
    // Leaves empty fields out altogether, so a contact without a phone number has no such
    // property, not an empty one.
    auto text = [&](ULONG t, const std::string& s) {
        if (!s.empty()) values.push_back(qb::props::Text(t, s.c_str()));
    };
    text(PR_DISPLAY_NAME_A, display);
    text(PR_GIVEN_NAME_A, contact.first);
    text(PR_SURNAME_A, contact.last);
    text(PR_EMAIL_ADDRESS_A, contact.email);
    text(PR_MOBILE_TELEPHONE_NUMBER_A, contact.phone);
    // The MIME type and the bytes go in as a pair, since the type describes the picture beside it
    // and has no use alone.
    if (!contact.picture.empty()) {
        text(kPictureMimeType, mime);
        values.push_back(qb::props::Binary(PR_ICON, contact.picture));
    }
    hr = SetDesktopContact(book, entry, values);
    entry->Release();
    return hr;
}

HRESULT SetDesktopContactPhone(const std::string& name, const std::string& phone) {
    MachineScope onDesktop(Desktop());
    AddressBook book;
    std::vector<BYTE> id;
    // Status is asked first because Find works on the book without checking that it opened.
    HRESULT hr = FAILED(book.Status()) ? book.Status() : book.Find(name, &id);
    IMAPIProp* entry = nullptr;
    if (SUCCEEDED(hr)) hr = book.Open(id, MAPI_MODIFY, &entry);
    if (FAILED(hr)) return hr;
    // An empty phone is written as an empty string here, unlike in AddDesktopContact, which leaves
    // the property out.
    hr = SetDesktopContact(book, entry, {qb::props::Text(PR_MOBILE_TELEPHONE_NUMBER_A, phone.c_str())});
    entry->Release();
    return hr;
}

HRESULT DeleteDesktopContact(const std::string& name) {
    MachineScope onDesktop(Desktop());
    AddressBook book;
    std::vector<BYTE> id;
    HRESULT hr = FAILED(book.Status()) ? book.Status() : book.Find(name, &id);
    IABContainer* container = nullptr;
    if (SUCCEEDED(hr)) hr = book.Container(MAPI_MODIFY, &container);
    if (FAILED(hr)) return hr;
    // DeleteEntries takes a list, here of one entry that points at id's own bytes, so id has to
    // live until the call returns.
    SBinary entry{static_cast<ULONG>(id.size()), id.data()};
    ENTRYLIST list{1, &entry};
    hr = container->DeleteEntries(&list, 0);
    container->Release();
    return hr;
}

// ---- Device changes ------------------------------------------------------------------------

HRESULT ComposeDeviceMail(const NewMail& mail) {
    MachineScope onDevice(Device());
    DeviceStore store;
    HRESULT hr = OpenDeviceStore(&store);
    if (FAILED(hr)) return hr;
    const std::u16string subject = ToUtf16(mail.subject), body = ToUtf16(mail.text);
    std::vector<SPropValue> props = {qb::props::Text(PR_MESSAGE_CLASS_W, u"IPM.Note"), qb::props::Text(PR_SUBJECT_W, subject.c_str()),
                                     qb::props::Text(PR_SENDER_EMAIL_ADDRESS_W, kDeviceAddress), qb::props::Text(PR_BODY_W, body.c_str()),
                                     qb::props::Long(PR_MESSAGE_FLAGS, mail.files.empty() ? 0 : MSGFLAG_HASATTACH)};
    // A boolean property, filled in by hand. It says the same as MSGFLAG_HASATTACH in the flags
    // above, and both are derived from mail.files so that they agree.
    SPropValue hasAttach{};
    hasAttach.ulPropTag = PR_HASATTACH;
    hasAttach.Value.b = mail.files.empty() ? 0 : 1;
    props.push_back(hasAttach);
    qb::mapi::EntryId id;
    hr = qb::mapi::CreateMessage(store.outbox, props.data(), static_cast<ULONG>(props.size()), &id);
    if (FAILED(hr)) return hr;
    for (const NewMail::File& f : mail.files) {
        const std::u16string name = ToUtf16(f.name);
        // A copy for each file, since SBinary wants a pointer to writable bytes. It lives until
        // the end of the loop body, past the AddAttachment call that reads it.
        std::vector<BYTE> data(f.data.begin(), f.data.end());
        SPropValue a[4] = {qb::props::Text(PR_ATTACH_FILENAME_W, name.c_str()), qb::props::Long(PR_ATTACH_SIZE, static_cast<ULONG>(data.size())),
                           qb::props::Long(PR_MSG_STATUS, kAttachmentWanted), {}};
        a[3].ulPropTag = PR_ATTACH_DATA_BIN;
        a[3].Value.bin = SBinary{static_cast<ULONG>(data.size()), data.data()};
        ULONG num = 0;
        if (FAILED(hr = qb::mapi::AddAttachment(id, a, 4, &num))) return hr;
    }
    const std::vector<std::string> to = SplitAddresses(mail.to);
    if (to.empty()) return S_OK;
    DeviceSession session;
    IMessage* message = session.Open(id, MAPI_MODIFY);
    if (!message) return E_FAIL;
    std::vector<std::u16string> addresses;
    for (const std::string& a : to) addresses.push_back(ToUtf16(a));
    // Three properties per address, so address 0 has slots 0 to 2 and address 1 has 3 to 5. The
    // vector gets its full size at once because the entries keep pointers into it, and growing it
    // later would leave them dangling.
    std::vector<SPropValue> values(addresses.size() * 3);
    // ADRLIST ends in an array of variable length, so the room needed is the part before aEntries
    // plus one ADRENTRY for each address. A plain ADRLIST variable would not have space for
    // several.
    std::vector<BYTE> block(offsetof(ADRLIST, aEntries) + addresses.size() * sizeof(ADRENTRY));
    auto* list = reinterpret_cast<ADRLIST*>(block.data());
    list->cEntries = static_cast<ULONG>(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        values[3 * i] = qb::props::Long(PR_RECIPIENT_TYPE, 1);
        values[3 * i + 1] = qb::props::Text(PR_ADDRTYPE_W, u"SMTP");
        values[3 * i + 2] = qb::props::Text(PR_EMAIL_ADDRESS_W, addresses[i].c_str());
        list->aEntries[i] = ADRENTRY{0, 3, &values[3 * i]};
    }
    hr = message->ModifyRecipients(MODRECIP_ADD, list);
    message->Release();
    return hr;
}

HRESULT SetDeviceRead(const std::string& subject) {
    MachineScope onDevice(Device());
    qb::mapi::EntryId id;
    HRESULT hr = FindDeviceMail(subject, &id);
    if (FAILED(hr)) return hr;
    // The flag is added to those already there. Writing MSGFLAG_READ alone would wipe the others,
    // such as the one that says the message has attachments.
    SPropValue flags = qb::props::Long(PR_MESSAGE_FLAGS, ReadDword(Prop(id, PR_MESSAGE_FLAGS)) | MSGFLAG_READ);
    return qb::mapi::SetMessageProps(id, &flags, 1);
}

HRESULT RequestDownload(const std::string& subject) {
    MachineScope onDevice(Device());
    qb::mapi::EntryId id;
    HRESULT hr = FindDeviceMail(subject, &id);
    if (FAILED(hr)) return hr;
    // Both bits are added to the present status: 0 becomes 0x00201000, and bits already set
    // survive. This records a request and fetches nothing itself.
    SPropValue status =
        qb::props::Long(PR_MSG_STATUS, ReadDword(Prop(id, PR_MSG_STATUS)) | kStatusWholeMessage | kStatusAttachments);
    return qb::mapi::SetMessageProps(id, &status, 1);
}

HRESULT MoveDeviceMailToDeleted(const std::string& subject) {
    MachineScope onDevice(Device());
    DeviceStore store;
    qb::mapi::EntryId id;
    // The store is opened for the identifier of its deleted folder; FindDeviceMail opens it again
    // for its own search. As that search takes Deleted Items last, a message of this subject
    // elsewhere is moved before one already there is picked.
    HRESULT hr = OpenDeviceStore(&store);
    if (SUCCEEDED(hr)) hr = FindDeviceMail(subject, &id);
    return SUCCEEDED(hr) ? qb::mapi::MoveMessage(id, store.deleted) : hr;
}

HRESULT AddDeviceContact(const NewContact& contact) {
    MachineScope onDevice(Device());
    const std::u16string first = ToUtf16(contact.first), last = ToUtf16(contact.last),
                         fileAs = ToUtf16(contact.DisplayName()), email = ToUtf16(contact.email),
                         phone = ToUtf16(contact.phone);
    // File-as and first name are written even if empty, the other fields only when they have
    // something in them. The file-as name is the one FindDeviceContact compares later.
    std::vector<CEPROPVAL> props = {RecText(PIMPR_FILEAS, fileAs.c_str()), RecText(PIMPR_FIRST_NAME, first.c_str())};
    if (!last.empty()) props.push_back(RecText(PIMPR_LAST_NAME, last.c_str()));
    if (!email.empty()) props.push_back(RecText(PIMPR_EMAIL1_ADDRESS, email.c_str()));
    if (!phone.empty()) props.push_back(RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, phone.c_str()));
    if (!contact.picture.empty()) {
        CEPROPVAL v{};
        v.propid = PIMPR_PICTURE;
        v.val.blob.dwCount = static_cast<DWORD>(contact.picture.size());
        // The record borrows the picture's bytes and the text above rather than owning them, so
        // contact and the converted strings must last until CreateItem returns. The cast is needed
        // because the field is not const.
        v.val.blob.lpb = const_cast<BYTE*>(contact.picture.data());
        props.push_back(v);
    }
    CEOID oid = 0;
    return qb::poom::CreateItem(olFolderContacts, props.data(), static_cast<WORD>(props.size()), &oid);
}

HRESULT SetDeviceContactPhone(const std::string& name, const std::string& phone) {
    MachineScope onDevice(Device());
    CEOID oid = 0;
    HRESULT hr = FindDeviceContact(name, &oid);
    if (FAILED(hr)) return hr;
    // Kept in a variable because the property value points at its characters until SetItemProps
    // has run.
    const std::u16string value = ToUtf16(phone);
    CEPROPVAL v = RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, value.c_str());
    return qb::poom::SetItemProps(oid, &v, 1);
}

HRESULT DeleteDeviceContact(const std::string& name) {
    MachineScope onDevice(Device());
    CEOID oid = 0;
    HRESULT hr = FindDeviceContact(name, &oid);
    return SUCCEEDED(hr) ? qb::poom::DeleteItem(oid) : hr;
}

// ---- Calendar changes ----------------------------------------------------------------------

HRESULT AddDeviceAppointment(const NewAppointment& made) {
    MachineScope onDevice(Device());
    CPoomSession poom;
    if (FAILED(poom.Status())) return poom.Status();
    IDispatch* item = nullptr;
    HRESULT hr = poom.App()->CreateItem(olAppointmentItem, &item);
    if (FAILED(hr)) return hr;
    IAppointment* appointment = nullptr;
    hr = item->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appointment));
    item->Release();
    if (FAILED(hr)) return hr;
    SYSTEMTIME st{made.start.year, made.start.month, 0, made.start.day, made.start.hour, made.start.minute, 0, 0};
    DATE start = 0;
    SystemTimeToVariantTime(&st, &start);
    BSTR subject = SysAllocString(ToUtf16(made.subject).c_str());
    hr = appointment->put_Subject(subject);
    SysFreeString(subject);
    if (SUCCEEDED(hr)) hr = appointment->put_Start(start);
    // A DATE counts days, so an hour is 1/24: a start at 9:00 is .375 of the day and one hour more
    // gives about .4167, which is 10:00. Dividing by 24.0 keeps the fraction.
    if (SUCCEEDED(hr)) hr = appointment->put_End(start + made.hours / 24.0);
    if (SUCCEEDED(hr) && !made.attendees.empty()) {
        IRecipients* recipients = nullptr;
        hr = appointment->get_Recipients(&recipients);
        for (const auto& [name, address] : made.attendees) {
            // Tested before anything else in the loop: it catches a failed get_Recipients, whose
            // pointer would be null, and stops after the first attendee that could not be added.
            if (FAILED(hr)) break;
            IRecipient* one = nullptr;
            BSTR n = SysAllocString(ToUtf16(name).c_str()), a = SysAllocString(ToUtf16(address).c_str());
            hr = recipients->Add(n, &one);
            if (SUCCEEDED(hr)) {
                hr = one->put_Address(a);
                one->Release();
            }
            // Freed whether or not the attendee was added, since the callee does not take over
            // BSTRs passed in.
            SysFreeString(n);
            SysFreeString(a);
        }
        if (recipients) recipients->Release();
    }
    // Has to come before Save so that the pattern is stored with the appointment. A weekly count
    // of 0 means a single appointment.
    if (SUCCEEDED(hr) && made.weekly) hr = AddRecurrence(appointment, made);
    if (SUCCEEDED(hr)) hr = appointment->Save();
    long oid = 0;
    if (SUCCEEDED(hr)) hr = appointment->get_Oid(&oid);
    appointment->Release();
    // DeleteOccurrence opens the appointment again by its oid, so it can run only after Save and
    // get_Oid. Numbers count from 1, and after a failure the remaining ones are skipped and that
    // failure is returned.
    for (int occurrence : made.deletedOccurrences)
        if (SUCCEEDED(hr)) hr = DeleteOccurrence(poom.App(), oid, made.start, occurrence);
    return hr;
}

HRESULT AddDeviceTask(const std::string& subject, const CalendarTime& due) {
    MachineScope onDevice(Device());
    const std::u16string text = ToUtf16(subject);
    // The second slot starts zeroed and gets its id and date below, because RecText builds text
    // values only. A task needs no object model here; two properties make the whole record.
    CEPROPVAL props[2] = {RecText(PIMPR_SUBJECT, text.c_str()), {}};
    props[1].propid = PIMPR_TASK_DUE_DATE;
    props[1].val.filetime = FileTimeOf(due);
    CEOID oid = 0;
    return qb::poom::CreateItem(olFolderTasks, props, 2, &oid);
}

HRESULT SetDeviceCalendarSubject(const std::string& subject, const std::string& newSubject) {
    MachineScope onDevice(Device());
    CEOID oid = 0;
    HRESULT hr = FindDeviceCalendarItem(subject, &oid);
    if (FAILED(hr)) return hr;
    const std::u16string value = ToUtf16(newSubject);
    CEPROPVAL v = RecText(PIMPR_SUBJECT, value.c_str());
    return qb::poom::SetItemProps(oid, &v, 1);
}

HRESULT DeleteDeviceCalendarItem(const std::string& subject) {
    MachineScope onDevice(Device());
    CEOID oid = 0;
    HRESULT hr = FindDeviceCalendarItem(subject, &oid);
    return SUCCEEDED(hr) ? qb::poom::DeleteItem(oid) : hr;
}

// Kind 1 here and 2 in AddDesktopTask are the numbers ReadDeviceCalendar gives its views, so
// DescribeWorld can label both sides alike.
HRESULT AddDesktopAppointment(const std::string& subject, const CalendarTime& start) {
    return AddDesktopItem(1, subject, start);
}

HRESULT AddDesktopTask(const std::string& subject, const CalendarTime& due) { return AddDesktopItem(2, subject, due); }

HRESULT DeleteDesktopCalendarItem(const std::string& subject) {
    MachineScope onDesktop(Desktop());
    KeptPacket kept;
    HRESULT hr = FindKept(subject, &kept);
    return SUCCEEDED(hr) ? DeleteKeptPacket(kept.dwId) : hr;
}

// Copies the kept packet property by property into a new one, swapping in the new subject where
// the old one stood. All other properties keep their order and content. The result is written
// under the same id.
HRESULT SetDesktopCalendarSubject(const std::string& subject, const std::string& newSubject) {
    MachineScope onDesktop(Desktop());
    KeptPacket kept;
    HRESULT hr = FindKept(subject, &kept);
    if (FAILED(hr)) return hr;
    const std::u16string text = ToUtf16(newSubject);
    CPacketBuffer packet;
    // Room for the old packet plus the new subject at two bytes per UTF-16 unit and 16 bytes to
    // spare. A packet of 200 bytes with a subject of 10 units asks for 236. The old subject's
    // space is not subtracted, so the estimate errs on the large side.
    if (!ResetPacket(&packet, static_cast<UINT>(kept.packet.size() + 2 * text.size() + 16))) return E_OUTOFMEMORY;
    // Named, not a temporary in the loop, because Complete has to be asked of the same walk once
    // the loop is done.
    CPacketWalk walk(kept.packet.data(), static_cast<UINT>(kept.packet.size()));
    for (const auto& [tag, value] : walk) {
        hr = tag == PIMPR_SUBJECT ? AppendProperty(&packet, tag, text.c_str()) : CopyPacketProperty(&packet, tag, value);
        if (FAILED(hr)) return hr;
    }
    if (!walk.Complete()) return E_UNEXPECTED;  // a kept packet cut short is not rewritten
    return WriteKeptPacket(kept.dwId, packet.m_pStart, PacketSize(&packet), nullptr);
}

// An empty vector means that no item has this subject.
std::vector<BYTE> DesktopCalendarPacket(const std::string& subject) {
    MachineScope onDesktop(Desktop());
    KeptPacket kept;
    return SUCCEEDED(FindKept(subject, &kept)) ? kept.packet : std::vector<BYTE>();
}

// ---- Sample data ---------------------------------------------------------------------------

HRESULT SeedWorld() {
    const std::vector<NewMail> mail = {
        {"Welcome to Quillbridge", "Ann Lee", "ann@example.com", "dana@corvanta.example",
         "Your handheld now keeps your Inbox with you.", "", {}, false},
        {"Quarterly figures", "Ben Ortiz", "ben@example.com", "dana@corvanta.example",
         "The figures are attached; the full report is the large file.", "",
         {{"figures.csv", "quarter,revenue\nQ1,120\nQ2,135\n"}, {"report.pdf", std::string(30 * 1024, 'r')}}, false},
        {"Nightly build passed", "Build Server", "builds@example.com", "dana@corvanta.example", "All 412 tests passed.",
         "<html><body><p>All <b>412</b> tests passed.</p></body></html>", {}, true},
        {"Photos from the trip", "Carla Nunez", "carla@example.com", "dana@corvanta.example", "Two of the photos.", "",
         {{"harbour.jpg", std::string(8 * 1024, 'j')}, {"beach.jpg", std::string(4 * 1024, 'k')}}, false},
    };
    for (const NewMail& m : mail)
        if (HRESULT hr = AddDesktopMail(m); FAILED(hr)) return hr;
    const std::vector<NewContact> device = {
        {"Ann", "Lee", "ann@example.com", "+1 555 0101", qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Jpeg, 48, 48)},
        {"Ben", "Ortiz", "ben@example.com", "+1 555 0102", {}},
        {"Carla", "Nunez", "carla@example.com", "", {}},
    };
    for (const NewContact& c : device)
        if (HRESULT hr = AddDeviceContact(c); FAILED(hr)) return hr;
    // The weekly review has two attendees and its second Monday deleted.
    const std::vector<NewAppointment> appointments = {
        {"Weekly review", {2024, 1, 8, 9, 0}, 1, {{"Ann Lee", "ann@example.com"}, {"Ben Ortiz", "ben@example.com"}}, 6, {2}},
        {"Dentist", {2024, 1, 10, 15, 30}, 1, {}, 0, {}},
    };
    for (const NewAppointment& a : appointments)
        if (HRESULT hr = AddDeviceAppointment(a); FAILED(hr)) return hr;
    // Tasks are due on a day, so the time is given as midnight, and a snapshot shows "2024-01-12
    // 00:00".
    if (HRESULT hr = AddDeviceTask("Send the figures", {2024, 1, 12, 0, 0}); FAILED(hr)) return hr;
    return AddDesktopContact(
        {"Evan", "Park", "evan@work.example", "+1 555 0199", qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Png, 40, 40)});
}

}  // namespace qb::harness
