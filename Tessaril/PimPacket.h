// Contacts (and, with their own handler, appointments and tasks) travel as
// property packets of the shared codec (PacketCodec.h). The tag of a table
// property is the Pocket Outlook property identifier itself, so a table
// property needs no mapping on the device; the first property of every
// packet is PKT_ITEM_KIND.
//
// SerializeItem turns an item into a packet, ParseItem applies a packet to
// an item: what a packet lacks is deleted from the item (every table
// property that is absent is deleted, every absent stream is emptied); item
// properties outside the table are never touched. Stream properties (the
// contact's picture) are read and written one by one through the item's
// property streams; all other properties in one GetProps and one SetProps.
//
// Appointments and tasks (their time conversions, category merge, attendees
// and recurrence) come with the calendar type; this file serves contacts.
#pragma once

#include "PacketCodec.h"
#include "shared/ChangeDbDefs.h"
#include "shared/EntryIdBlob.h"

#include <PimSync.h>
#include <device/poom.h>

// The contact tag table (37 properties, the picture last), zero-terminated.
extern const CEPROPID g_ContactTags[];

// Whether a property type is carried as a stream (read and written through
// OpenProperty).
constexpr bool IsStreamType(WORD type) { return type == CEVT_BLOB || type == CEVT_PIM_STREAM; }

// Appends PKT_ITEM_KIND and the item's table properties, in table order, to
// a packet prepared by ResetPacket. A property that cannot be read, or that
// the packet limit refuses (a large picture), is left out.
void SerializeItem(IItem* pItem, ItemKind kind, const CEPROPID* tags, CPacketBuffer* pPacket);

// Applies a packet to an item and saves it. The reader stands after
// PKT_ITEM_KIND; the caller has checked that the packet holds all the
// properties its count announces. *pEchoCount receives the number of
// change notifications the write causes (1, or 2 when a stream was written
// or emptied); *pSaveResult the result of the item's Save.
void ParseItem(IItem* pItem, ItemKind kind, const CEPROPID* tags, CPacketReader* pReader, DWORD* pEchoCount,
               HRESULT* pSaveResult);

// The whole content of a stream property. Content beyond the packet limit
// could never travel: such a stream is refused (E_FAIL).
HRESULT ReadItemStream(IItem* pItem, CEPROPID prop, CEntryIdBlob& content);
// Writes a stream property, or empties it when pbData is NULL.
HRESULT WriteItemStream(IItem* pItem, CEPROPID prop, DWORD cbData, const BYTE* pbData);

// Deletes the Pocket Outlook item with that object identifier.
HRESULT DeleteItemByOid(IPOutlookApp2* pApp, CEOID oid);

// Whether a packet holds every property that its count announces, each
// whole (a truncated packet is refused before anything is applied).
bool PacketIsComplete(const BYTE* pbData, UINT cbData);
