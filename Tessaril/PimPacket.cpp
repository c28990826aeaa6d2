#include "PimPacket.h"

#include "ItemPacket.h"

#include <MessageSync.h>
#include <ZoneTime.h>
#include <ProviderHolders.h>
#include <win/memory.h>
#include <win/strings.h>
#include <win/time.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

const CEPROPID g_ContactTags[] = {
    PIMPR_FILEAS,
    PIMPR_TITLE,
    PIMPR_FIRST_NAME,
    PIMPR_MIDDLE_NAME,
    PIMPR_LAST_NAME,
    PIMPR_NICKNAME,
    PIMPR_COMPANY_NAME,
    PIMPR_DEPARTMENT,
    PIMPR_JOB_TITLE,
    PIMPR_OFFICE_LOCATION,
    PIMPR_EMAIL1_ADDRESS,
    PIMPR_EMAIL2_ADDRESS,
    PIMPR_EMAIL3_ADDRESS,
    PIMPR_MOBILE_TELEPHONE_NUMBER,
    PIMPR_BUSINESS_TELEPHONE_NUMBER,
    PIMPR_BUSINESS2_TELEPHONE_NUMBER,
    PIMPR_HOME_TELEPHONE_NUMBER,
    PIMPR_BUSINESS_FAX_NUMBER,
    PIMPR_HOME_FAX_NUMBER,
    PIMPR_PAGER_NUMBER,
    PIMPR_SPOUSE,
    PIMPR_CHILDREN,
    PIMPR_WEB_PAGE,
    PIMPR_BUSINESS_ADDRESS_STREET,
    PIMPR_BUSINESS_ADDRESS_CITY,
    PIMPR_BUSINESS_ADDRESS_STATE,
    PIMPR_BUSINESS_ADDRESS_POSTAL_CODE,
    PIMPR_BUSINESS_ADDRESS_COUNTRY,
    PIMPR_HOME_ADDRESS_STREET,
    PIMPR_HOME_ADDRESS_CITY,
    PIMPR_HOME_ADDRESS_STATE,
    PIMPR_HOME_ADDRESS_POSTAL_CODE,
    PIMPR_HOME_ADDRESS_COUNTRY,
    PIMPR_BIRTHDAY,
    PIMPR_ANNIVERSARY,
    PIMPR_BODY_TEXT,
    PIMPR_PICTURE,
    0,
};

const CEPROPID g_AppointmentTags[] = {
    PIMPR_CATEGORIES,
    PIMPR_SUBJECT,
    PIMPR_ALL_DAY_EVENT,
    PIMPR_START,
    PIMPR_END,
    PIMPR_SENSITIVITY,
    PIMPR_REMINDER_SET,
    PIMPR_REMINDER_SOUND_FILE,
    PIMPR_REMINDER_MINUTES_BEFORE_START,
    PIMPR_REMINDER_OPTIONS,
    PIMPR_LOCATION,
    PIMPR_BODY_TEXT,
    PIMPR_IS_RECURRING,
    0,
};

const CEPROPID g_TaskTags[] = {
    PIMPR_SUBJECT,
    PIMPR_REMINDER_SET,
    PIMPR_REMINDER_SOUND_FILE,
    PIMPR_REMINDER_OPTIONS,
    PIMPR_IMPORTANCE,
    PIMPR_TASK_START_DATE,
    PIMPR_TASK_DUE_DATE,
    PIMPR_TASK_COMPLETE,
    PIMPR_TASK_DATE_COMPLETED,
    PIMPR_TASK_REMINDER_TIME,
    PIMPR_CATEGORIES,
    PIMPR_BODY_TEXT,
    0,
};

namespace {

constexpr ULONG kStreamStep = 1024;
// A nested attendee packet starts this small and grows as needed.
constexpr UINT kNestedPacketSize = 128;

// The process-heap buffer that IItem::GetProps allocates.
class CPropValBuffer {
public:
    CPropValBuffer() = default;
    ~CPropValBuffer() {
        if (m_pVals) LocalFree(m_pVals);
    }
    CPropValBuffer(const CPropValBuffer&) = delete;
    CPropValBuffer& operator=(const CPropValBuffer&) = delete;

    HRESULT Read(IItem* item, const CEPROPID* ids, WORD count) {
        return item->GetProps(ids, CEDB_ALLOWREALLOC, count, &m_pVals, &m_cb, nullptr);
    }
    const CEPROPVAL* Values() const { return m_pVals; }

private:
    CEPROPVAL* m_pVals = nullptr;
    ULONG m_cb = 0;
};

bool Found(const CEPROPVAL& v) { return (v.wFlags & CEDB_PROPNOTFOUND) == 0; }

// Whether a FILETIME of the table is UTC in the packet (local in the item).
bool TravelsAsUtc(ItemKind kind, CEPROPID tag, bool allDay) {
    if (kind == ITEMKIND_APPOINTMENT) return (tag == PIMPR_START || tag == PIMPR_END) && !allDay;
    return kind == ITEMKIND_TASK && tag == PIMPR_TASK_REMINDER_TIME;
}

// PKT_ATTENDEE_COUNT and one nested packet per attendee that can be taken
// (one that cannot leaves a gap in the numbering). Attendees the packet has
// no room for are named as left out by their count's tag.
void AppendAttendees(IItem* pItem, CPacketBuffer* pPacket, COmittedProps* pOmitted) {
    CComHolder<IAppointment> appointment;
    CComHolder<IRecipients> recipients;
    if (FAILED(pItem->QueryInterface(IID_IAppointment, appointment.ReceiveVoid())) || !appointment ||
        FAILED(appointment->get_Recipients(recipients.Receive())) || !recipients)
        return;
    int count = 0;
    if (FAILED(recipients->get_Count(&count)) || count < 0) count = 0;
    // The reader takes no more; more would reach the exception tags.
    const DWORD n = static_cast<DWORD>(count) < PKT_MAX_ATTENDEES ? static_cast<DWORD>(count) : PKT_MAX_ATTENDEES;
    bool full = AppendProperty(pPacket, PKT_ATTENDEE_COUNT, &n) == E_POINTER;
    for (DWORD i = 0; i < n && !full; ++i) {
        CComHolder<IRecipient> recipient;
        if (FAILED(recipients->Item(static_cast<int>(i + 1), recipient.Receive())) || !recipient) continue;
        CBstrHolder name, address;
        recipient->get_Name(name.Receive());
        recipient->get_Address(address.Receive());
        CPacketBuffer nested;
        if (!ResetPacket(&nested, kNestedPacketSize)) continue;
        // A missing text is sent empty (the codec's NULL).
        AppendProperty(&nested, PKT_ATTENDEE_NAME, name.Get());
        AppendProperty(&nested, PIMPR_EMAIL1_ADDRESS, address.Get());
        if (nested.m_pStart) {
            const PACKETBLOB blob{PacketSize(&nested), nested.m_pStart};
            full = AppendProperty(pPacket, PktAttendeeTag(i), &blob) == E_POINTER;
        }
    }
    if (full && pOmitted) pOmitted->Note(PKT_ATTENDEE_COUNT);
}

ULONGLONG Ticks(const FILETIME& ft) { return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }

// Converts with the zone's rule at the time's own date. The whole 100 ns
// count moves by what the zone makes of that minute, so nothing below a
// millisecond is lost on the way through SYSTEMTIME.
BOOL ShiftOnItsDate(const FILETIME& from, FILETIME* to, bool toUtc) {
    TIME_ZONE_INFORMATION zone{};
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return FALSE;
    SYSTEMTIME in{}, out{};
    if (!FileTimeToSystemTime(&from, &in)) return FALSE;
    const BOOL converted = toUtc ? ZoneLocalTimeToUtc(zone, in, &out) : SystemTimeToTzSpecificLocalTime(&zone, &in, &out);
    FILETIME before{}, after{};
    if (!converted || !SystemTimeToFileTime(&in, &before) || !SystemTimeToFileTime(&out, &after)) return FALSE;
    const ULONGLONG t = Ticks(from) + (Ticks(after) - Ticks(before));  // modulo 2^64: the offset may be negative
    if ((Ticks(after) >= Ticks(before)) != (t >= Ticks(from))) return FALSE;  // past either end of the range
    to->dwLowDateTime = static_cast<DWORD>(t);
    to->dwHighDateTime = static_cast<DWORD>(t >> 32);
    return TRUE;
}

// Orders and tells categories apart as the device user's locale does (case
// counts); the empty string comes first.
struct CollationLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
        return CompareStringW(LOCALE_USER_DEFAULT, 0, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size())) == CSTR_LESS_THAN;
    }
};

// The item's categories as stored (none when it has none).
std::u16string ItemCategories(IItem* pItem) {
    const CEPROPID id = PIMPR_CATEGORIES;
    CPropValBuffer value;
    if (FAILED(value.Read(pItem, &id, 1)) || !Found(value.Values()[0]) || !value.Values()[0].val.lpwstr) return {};
    return value.Values()[0].val.lpwstr;
}

}  // namespace

BOOL LocalTimeToUtcOnItsDate(const FILETIME& local, FILETIME* utc) { return ShiftOnItsDate(local, utc, true); }

BOOL UtcToLocalTimeOnItsDate(const FILETIME& utc, FILETIME* local) { return ShiftOnItsDate(utc, local, false); }

void AppointmentTimesToUtc(const FILETIME* start, const FILETIME* end, std::optional<FILETIME>* utcStart,
                           std::optional<FILETIME>* utcEnd) {
    utcStart->reset();
    utcEnd->reset();
    FILETIME ft{};
    if (start && LocalTimeToUtcOnItsDate(*start, &ft)) *utcStart = ft;
    if (end && LocalTimeToUtcOnItsDate(*end, &ft)) *utcEnd = ft;
    // Only a start that the spring change skips moves on its own (forward
    // by the change): an end less than that after it would then come at or
    // before it. The item keeps its length instead.
    if (*utcStart && *utcEnd && Ticks(*end) > Ticks(*start) && Ticks(**utcEnd) <= Ticks(**utcStart)) {
        const ULONGLONG t = Ticks(**utcStart) + (Ticks(*end) - Ticks(*start));
        *utcEnd = FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    }
}

void StoredAppointmentTimes(IItem* pItem, std::optional<FILETIME>* utcStart, std::optional<FILETIME>* utcEnd) {
    const CEPROPID ids[] = {PIMPR_START, PIMPR_END};
    CPropValBuffer values;
    const FILETIME* times[2] = {};
    if (SUCCEEDED(values.Read(pItem, ids, 2)))
        for (int i = 0; i < 2; ++i)
            if (Found(values.Values()[i]) && values.Values()[i].propid == ids[i]) times[i] = &values.Values()[i].val.filetime;
    AppointmentTimesToUtc(times[0], times[1], utcStart, utcEnd);
}

void CPacketProps::Read(CPacketReader* reader, DWORD count) {
    for (const auto& [tag, value] : CPacketWalk(reader, count)) m_values[tag] = value;
}

void CPacketProps::ReadNested(const void* blobValue) {
    CPacketReader nested;
    BeginReadPacket(&nested, PacketBlobBytes(blobValue), PacketBlobSize(blobValue));
    Read(&nested, ReadPacketCount(&nested));
}

const void* CPacketProps::Find(DWORD tag) const {
    auto it = m_values.find(tag);
    return it == m_values.end() ? nullptr : it->second;
}

DWORD CPacketProps::U32(DWORD tag, DWORD absent) const {
    const void* v = Find(tag);
    return v ? PacketReadU32(v) : absent;
}

std::u16string CPacketProps::Text(DWORD tag) const {
    const void* v = Find(tag);
    return v ? ReadPacketText(v) : std::u16string();
}

void SerializeItem(IItem* pItem, ItemKind kind, const CEPROPID* tags, CPacketBuffer* pPacket, BOOL* pIsRecurring,
                   COmittedProps* pOmitted) {
    // A property the limit refuses is named as left out, when asked.
    auto append = [&](DWORD tag, const void* value) {
        return pOmitted ? pOmitted->Append(pPacket, tag, value) : AppendProperty(pPacket, tag, value);
    };
    const DWORD kindValue = kind;
    AppendProperty(pPacket, PKT_ITEM_KIND, &kindValue);
    if (pIsRecurring) *pIsRecurring = FALSE;

    std::vector<CEPROPID> plain, streams;
    for (const CEPROPID* t = tags; *t; ++t) (IsStreamType(TypeFromPropID(*t)) ? streams : plain).push_back(*t);

    CPropValBuffer values;
    if (!plain.empty() && SUCCEEDED(values.Read(pItem, plain.data(), static_cast<WORD>(plain.size())))) {
        const CEPROPVAL* vals = values.Values();
        bool allDay = false;
        const FILETIME* start = nullptr;
        const FILETIME* end = nullptr;
        for (size_t i = 0; i < plain.size(); ++i) {
            if (!Found(vals[i])) continue;
            if (vals[i].propid == PIMPR_ALL_DAY_EVENT && vals[i].val.ulVal != 0) allDay = true;
            if (vals[i].propid == PIMPR_START) start = &vals[i].val.filetime;
            if (vals[i].propid == PIMPR_END) end = &vals[i].val.filetime;
        }
        // A timed appointment's start and end go as a pair.
        std::optional<FILETIME> utcStart, utcEnd;
        if (kind == ITEMKIND_APPOINTMENT && !allDay) AppointmentTimesToUtc(start, end, &utcStart, &utcEnd);
        for (size_t i = 0; i < plain.size(); ++i) {
            const CEPROPVAL& v = vals[i];
            if (!Found(v)) continue;
            if (v.propid == PIMPR_IS_RECURRING && pIsRecurring) *pIsRecurring = v.val.ulVal;
            switch (TypeFromPropID(v.propid)) {
            case CEVT_BOOL:
            case CEVT_UI4: {
                const DWORD x = v.val.ulVal;
                append(v.propid, &x);
                break;
            }
            case CEVT_LPWSTR:
                append(v.propid, v.val.lpwstr);
                break;
            case CEVT_FILETIME: {
                FILETIME ft = v.val.filetime;
                // A time that cannot be told in UTC is left out rather than
                // sent as if it were UTC.
                if (TravelsAsUtc(kind, v.propid, allDay)) {
                    const std::optional<FILETIME>& utc = v.propid == PIMPR_START ? utcStart : utcEnd;
                    if (kind == ITEMKIND_APPOINTMENT ? !utc : !LocalTimeToUtcOnItsDate(v.val.filetime, &ft)) break;
                    if (kind == ITEMKIND_APPOINTMENT) ft = *utc;
                }
                append(v.propid, &ft);
                break;
            }
            default:
                break;
            }
        }
    }

    for (CEPROPID tag : streams) {
        CPropValBuffer single;
        if (SUCCEEDED(single.Read(pItem, &tag, 1)) && Found(single.Values()[0])) {
            const PACKETBLOB blob{single.Values()[0].val.blob.dwCount, single.Values()[0].val.blob.lpb};
            append(tag, &blob);
            continue;
        }
        CEntryIdBlob content;
        const HRESULT hr = ReadItemStream(pItem, tag, content);
        if (SUCCEEDED(hr)) {
            const PACKETBLOB blob{content.Count(), content.Bytes()};
            append(tag, &blob);
        } else if (hr != STG_E_FILENOTFOUND && pOmitted) {
            // The item holds it, but more than any packet holds or what
            // could not be read: an absence the other side must not take
            // for a deletion. Only a stream the item does not hold is none.
            pOmitted->Note(tag);
        }
    }

    if (kind == ITEMKIND_APPOINTMENT) AppendAttendees(pItem, pPacket, pOmitted);
}

void ParseItem(IItem* pItem, ItemKind kind, const CEPROPID* tags, CPacketReader* pReader, DWORD* pEchoCount,
               HRESULT* pSaveResult, CATEGORYMERGE* pCategories) {
    if (pCategories) pCategories->fHoldsMore = FALSE;
    // A new item's save notifies its creation whatever was put.
    CEOID oidBefore = 0;
    const bool isNew = SUCCEEDED(pItem->get_Oid(&oidBefore)) && oidBefore == 0;

    // The caller has read PKT_ITEM_KIND.
    CPacketProps present;
    const DWORD count = ReadPacketCount(pReader);
    present.Read(pReader, count ? count - 1 : 0);

    bool keepPicture = false;
    if (kind == ITEMKIND_CONTACT && present.Has(PKT_KEEP_PICTURE)) {
        keepPicture = present.U32(PKT_KEEP_PICTURE, 0) != 0;
        present.Erase(PKT_KEEP_PICTURE);
    }
    size_t cTags = 0;
    while (tags[cTags]) ++cTags;
    // What the packet could not carry stays as it is: what the writer names
    // as left out, and what this side's own packet leaves out of the item as
    // it is stored (the writer there never received it).
    COmittedProps omitted;
    if (const void* v = present.Find(PKT_OMITTED_PROPS)) omitted.Read(v);
    const std::optional<COmittedProps> leftOut = isNew ? COmittedProps() : LeftOutOfItsPacket(pItem, kind);
    auto kept = [&](CEPROPID tag) {
        return omitted.Has(tag) || (leftOut ? leftOut->Has(tag) : !present.Has(tag));
    };
    // The task's reminder time comes as UTC; one that has no local time
    // leaves the task's value alone, and so does one that comes as this
    // side sends the stored one (UTC cannot tell a local time the spring
    // change skips from the one an hour later).
    FILETIME reminder{};
    bool keepReminder = false;
    if (kind == ITEMKIND_TASK && present.Has(PIMPR_TASK_REMINDER_TIME)) {
        const FILETIME utc = PacketReadFileTime(present.Find(PIMPR_TASK_REMINDER_TIME));
        keepReminder = !UtcToLocalTimeOnItsDate(utc, &reminder);
        const CEPROPID id = PIMPR_TASK_REMINDER_TIME;
        CPropValBuffer stored;
        FILETIME sent{};
        if (!isNew && SUCCEEDED(stored.Read(pItem, &id, 1)) && Found(stored.Values()[0]) &&
            LocalTimeToUtcOnItsDate(stored.Values()[0].val.filetime, &sent) && CompareFileTime(&sent, &utc) == 0)
            keepReminder = true;
    }
    std::u16string categories;
    const bool hasCategories = kind == ITEMKIND_TASK && present.Has(PIMPR_CATEGORIES) && !kept(PIMPR_CATEGORIES);
    if (hasCategories) {
        const std::u16string replaced = present.Text(PKT_REPLACED_CATEGORIES);
        const bool whole = pCategories && pCategories->fPacketWins;
        if (FAILED(MergeCategories(&categories, replaced, whole ? std::u16string() : ItemCategories(pItem),
                                   present.Text(PIMPR_CATEGORIES), pCategories ? &pCategories->fHoldsMore : nullptr)))
            categories.clear();
    }

    // Strings are copied out of the packet: a packet's values are only
    // 4-aligned, and not even that when the packet itself is not.
    std::vector<CEPROPVAL> values;
    std::vector<std::u16string> texts;
    std::vector<CEPROPID> streamsToWrite, streamsToEmpty;
    texts.reserve(cTags);
    for (size_t i = 0; i < cTags; ++i) {
        const CEPROPID tag = tags[i];
        const WORD type = TypeFromPropID(tag);
        if (kept(tag)) continue;
        const void* value = present.Find(tag);
        if (IsStreamType(type)) {
            // A new contact has no picture to keep: one the packet carries
            // along is its picture.
            if (kind == ITEMKIND_CONTACT && keepPicture && tag == PIMPR_PICTURE && !(isNew && value)) continue;
            (value ? streamsToWrite : streamsToEmpty).push_back(tag);
            continue;
        }
        if (tag == PIMPR_TASK_REMINDER_TIME && keepReminder) continue;
        CEPROPVAL v{};
        v.propid = tag;
        if (!value) {
            v.wFlags = CEDB_PROPDELETE;
            values.push_back(v);
            continue;
        }
        switch (type) {
        case CEVT_BOOL:
        case CEVT_UI4:
            v.val.ulVal = PacketReadU32(value);
            break;
        case CEVT_LPWSTR:
            texts.push_back(hasCategories && tag == PIMPR_CATEGORIES ? categories : ReadPacketText(value));
            v.val.lpwstr = texts.back().data();
            break;
        case CEVT_FILETIME:
            v.val.filetime = kind == ITEMKIND_TASK && tag == PIMPR_TASK_REMINDER_TIME ? reminder
                                                                                      : PacketReadFileTime(value);
            break;
        default:
            continue;
        }
        values.push_back(v);
    }
    const bool put = !values.empty() && SUCCEEDED(pItem->SetProps(0, static_cast<WORD>(values.size()), values.data()));

    // Each stream written or emptied notifies once; the save notifies when
    // it stores anything.
    DWORD echo = 0;
    for (CEPROPID tag : streamsToWrite) {
        const void* value = present.Find(tag);
        if (SUCCEEDED(WriteItemStream(pItem, tag, PacketBlobSize(value), PacketBlobBytes(value)))) ++echo;
    }
    for (CEPROPID tag : streamsToEmpty)
        if (SUCCEEDED(WriteItemStream(pItem, tag, 0, nullptr))) ++echo;
    *pSaveResult = pItem->Save();
    if (SUCCEEDED(*pSaveResult) && (put || isNew)) ++echo;
    *pEchoCount = echo;
}

HRESULT MergeCategories(std::u16string* merged, const std::u16string& replaced, const std::u16string& device,
                        const std::u16string& packet, BOOL* pHoldsMore) {
    using Names = std::set<std::u16string, CollationLess>;
    auto into = [](Names& names) { return [&names](std::u16string name) { names.insert(std::move(name)); }; };
    Names r, p, m;
    ForEachCategory(replaced, into(r));
    ForEachCategory(device, into(m));
    ForEachCategory(packet, into(p));
    // What the packet holds is no category it removed.
    for (const std::u16string& name : p) r.erase(name);
    for (const std::u16string& name : r) m.erase(name);
    if (pHoldsMore) *pHoldsMore = std::any_of(m.begin(), m.end(), [&](const std::u16string& name) { return !p.count(name); });
    m.insert(p.begin(), p.end());
    merged->clear();
    for (const std::u16string& name : m) {
        if (!merged->empty()) *merged += u',';
        *merged += name;
    }
    return merged->empty() ? E_FAIL : S_OK;
}

HRESULT ReadItemStream(IItem* pItem, CEPROPID prop, CEntryIdBlob& content) {
    IStream* stream = nullptr;
    HRESULT hr = pItem->OpenProperty(prop, GENERIC_READ, &stream);
    if (FAILED(hr)) return hr;
    if (!stream) return E_FAIL;
    std::vector<BYTE> bytes;
    for (;;) {
        const size_t at = bytes.size();
        if (at > PACKET_MAX_SIZE) break;
        bytes.resize(at + kStreamStep);
        ULONG got = 0;
        hr = stream->Read(bytes.data() + at, kStreamStep, &got);
        // A read that fails is no end of the stream: what came before it
        // is not the content.
        if (FAILED(hr)) break;
        bytes.resize(at + got);
        if (got < kStreamStep) break;
    }
    stream->Release();
    if (FAILED(hr)) return hr;
    if (bytes.size() > PACKET_MAX_SIZE) return E_POINTER;
    // An empty stream is content of 0 bytes (a vector's data may then be
    // NULL, which Assign takes for no content at all).
    static const BYTE kNone = 0;
    content.Assign(static_cast<ULONG>(bytes.size()), bytes.empty() ? &kNone : bytes.data());
    return content.IsEmpty() ? E_OUTOFMEMORY : S_OK;
}

HRESULT WriteItemStream(IItem* pItem, CEPROPID prop, DWORD cbData, const BYTE* pbData) {
    IStream* stream = nullptr;
    HRESULT hr = pItem->OpenProperty(prop, GENERIC_WRITE, &stream);
    if (FAILED(hr)) return hr;
    if (!stream) return E_FAIL;
    if (pbData) {
        ULONG written = 0;
        hr = stream->Write(pbData, cbData, &written);
        if (SUCCEEDED(hr) && written != cbData) hr = STG_E_MEDIUMFULL;
    } else {
        ULARGE_INTEGER zero{};
        hr = stream->SetSize(zero);
    }
    if (SUCCEEDED(hr)) hr = stream->Commit(0);
    stream->Release();
    return hr;
}

HRESULT DeleteItemByOid(IPOutlookApp2* pApp, CEOID oid) {
    if (!pApp) return E_UNEXPECTED;
    IItem* item = nullptr;
    HRESULT hr = pApp->GetItemFromOidEx(oid, 0, &item);
    if (FAILED(hr)) return hr;
    if (!item) return E_FAIL;
    hr = item->Delete();
    item->Release();
    return hr;
}

bool PacketIsComplete(const BYTE* pbData, UINT cbData) {
    if (!pbData || cbData < 4) return false;
    // Every property takes at least its 4-byte tag: the walk ends with the
    // bytes present whatever the count says.
    CPacketWalk walk(pbData, cbData);
    while (walk.Next()) {
    }
    return walk.Complete();
}
