// Contacts, appointments and tasks travel as property packets of the shared
// codec (PacketCodec.h). The tag of a table property is the Pocket Outlook
// property identifier itself, so a table property needs no mapping on the
// device; the first property of every packet is PKT_ITEM_KIND.
//
// SerializeItem turns an item into a packet, ParseItem applies a packet to
// a contact or a task: what a packet lacks is deleted from the item (every
// table property that is absent is deleted, every absent stream is emptied);
// item properties outside the table are never touched. Stream properties
// (the contact's picture) are read and written one by one through the item's
// property streams; all other properties in one GetProps and one SetProps.
//
// Pocket Outlook keeps local time. In packets the start and end of a timed
// appointment and a task's reminder time are UTC, converted with the offset
// the device's zone has on the time's own date (summer time or not), never
// with today's; all other times travel as stored. Appointments are read by
// their own reader (AppointmentPacket.h).
//
// What a packet could not carry (PacketOmissions.h) is not deleted: a value
// the writer names as left out, and a value the device's own packet leaves
// out of the item as stored (ItemPacket.h), stay as they are.
#pragma once

#include "PacketCodec.h"
#include "PacketOmissions.h"
#include "shared/ChangeDbDefs.h"
#include <EntryIdBlob.h>

#include <PimSync.h>
#include <device/poom.h>

#include <map>
#include <optional>
#include <string>

// The tag tables, zero-terminated. The appointment table less its first
// entry (PIMPR_CATEGORIES) is the table of an exception's occurrence.
extern const CEPROPID g_ContactTags[];      // 37 properties, the picture last
extern const CEPROPID g_AppointmentTags[];  // 13 properties
extern const CEPROPID g_TaskTags[];         // 12 properties

// Whether a property type is carried as a stream (read and written through
// OpenProperty).
constexpr bool IsStreamType(WORD type) { return type == CEVT_BLOB || type == CEVT_PIM_STREAM; }

// The properties of a packet by tag, each value a pointer into the packet; a
// tag that occurs twice keeps its last value. Reading stops at the packet's
// end (what a packet announces but does not hold is absent).
class CPacketProps {
public:
    // Reads up to `count` properties at the reader's position.
    void Read(CPacketReader* reader, DWORD count);
    // Reads a whole nested packet (the value of a BLOB property).
    void ReadNested(const void* blobValue);

    const void* Find(DWORD tag) const;
    bool Has(DWORD tag) const { return Find(tag) != nullptr; }
    DWORD U32(DWORD tag, DWORD absent) const;
    // Texts are copied out: values in a packet are only 4-aligned.
    std::u16string Text(DWORD tag) const;
    void Erase(DWORD tag) { m_values.erase(tag); }
    const std::map<DWORD, const void*>& All() const { return m_values; }

private:
    std::map<DWORD, const void*> m_values;
};

// The zone's offset in force at the time converted: local time to UTC and
// back by the rule for that date (a local time that occurs twice, in the
// hour the clocks go back, is taken as summer time; one the spring change
// skips is moved forward by it, ZoneTime.h). FALSE when the time cannot be
// converted.
BOOL LocalTimeToUtcOnItsDate(const FILETIME& local, FILETIME* utc);
BOOL UtcToLocalTimeOnItsDate(const FILETIME& utc, FILETIME* local);

// A timed appointment's start and end as its packet carries them (UTC), from
// the local times the item holds (null: none). Each goes by its own date; a
// local time the spring change skips is moved forward by the change
// (ZoneTime.h), so an item that ends in the skipped hour keeps its length
// and is never of zero length. A start in that hour with its end less than
// the change after it would then come at or after its end: the end keeps
// the item's length instead. A time without UTC is none.
void AppointmentTimesToUtc(const FILETIME* start, const FILETIME* end, std::optional<FILETIME>* utcStart,
                           std::optional<FILETIME>* utcEnd);
// The UTC start and end that the device's own packet carries for the
// appointment (or occurrence) as it is stored.
void StoredAppointmentTimes(IItem* pItem, std::optional<FILETIME>* utcStart, std::optional<FILETIME>* utcEnd);

// How a packet's categories meet the item's (ParseItem, ParseAppointment).
struct CATEGORYMERGE {
    // In: the packet is the winning version of an item both sides changed
    // (the manager's write setup carries RSF_CONFLICT_OBJECT). Its list then
    // replaces the item's whole, as its other values do: the names added on
    // this side give way like this side's other changes, and both sides end
    // with the winner's list.
    bool fPacketWins = false;
    // Out: the merged list keeps a name the packet lacks (MergeCategories).
    BOOL fHoldsMore = FALSE;
};

// Appends PKT_ITEM_KIND and the item's table properties, in table order, to
// a packet prepared by ResetPacket; for an appointment (kind 1) also its
// attendees. A value the item does not hold is left out; one that the
// packet limit refuses (a large picture or body), and a stream the item
// holds but that cannot be read, is left out and noted in *pOmitted when
// given (an attendee that does not fit notes PKT_ATTENDEE_COUNT). *pIsRecurring (when given) receives the item's
// PIMPR_IS_RECURRING among the values read, else 0.
void SerializeItem(IItem* pItem, ItemKind kind, const CEPROPID* tags, CPacketBuffer* pPacket,
                   BOOL* pIsRecurring = nullptr, COmittedProps* pOmitted = nullptr);

// Applies a packet to a contact or a task and saves it. The reader stands
// after PKT_ITEM_KIND; the caller has checked that the packet holds all the
// properties its count announces. A table property the packet names as left
// out, and one that the device's own packet leaves out of the item as
// stored (LeftOutOfItsPacket), is neither changed nor deleted; nor is a
// task's reminder time that comes as this side sends the stored one.
// *pEchoCount receives the number of change
// notifications the write causes: one per stream written or emptied, and
// one for the save when it stored anything; *pSaveResult the save's result.
// A task's categories merge as *pCategories says (none given: a merge, no
// report).
void ParseItem(IItem* pItem, ItemKind kind, const CEPROPID* tags, CPacketReader* pReader, DWORD* pEchoCount,
               HRESULT* pSaveResult, CATEGORYMERGE* pCategories = nullptr);

// The categories of an item after a packet, merged as sets of names (each
// list split at its commas, ForEachCategory): the item's own (`device`)
// less those that `replaced` names and the packet does not, and the
// packet's, as one sorted comma-separated list (the user's collation, which
// tells names apart as the device does; each name once). So a list sent
// again, or replayed, never adds a name twice. E_FAIL and an empty list when
// nothing remains. *pHoldsMore (when given) tells whether the list keeps a
// name the packet lacks: the item then holds categories its sender does not.
HRESULT MergeCategories(std::u16string* merged, const std::u16string& replaced, const std::u16string& device,
                        const std::u16string& packet, BOOL* pHoldsMore = nullptr);

// The whole content of a stream property. Content beyond the packet limit
// could never travel: such a stream is refused as the codec refuses it
// (E_POINTER). A stream the item does not hold answers STG_E_FILENOTFOUND,
// one that cannot be opened or read to its end the failure.
HRESULT ReadItemStream(IItem* pItem, CEPROPID prop, CEntryIdBlob& content);
// Writes a stream property, or empties it when pbData is NULL.
HRESULT WriteItemStream(IItem* pItem, CEPROPID prop, DWORD cbData, const BYTE* pbData);

// Deletes the Pocket Outlook item with that object identifier.
HRESULT DeleteItemByOid(IPOutlookApp2* pApp, CEOID oid);

// Whether a packet holds every property that its count announces, each
// whole (a truncated packet is refused before anything is applied).
bool PacketIsComplete(const BYTE* pbData, UINT cbData);
