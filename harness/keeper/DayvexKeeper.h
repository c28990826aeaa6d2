// The harness's stand-in for the desktop calendar provider that partners
// the device's "Dayvex" type: a packet keeper. It keeps each appointment or
// task as the packet it last received (or that the harness wrote as a
// desktop user's edit), hands it back in the form the device reads, and
// tells its own edits by a stamp. It knows nothing of calendars; the harness
// reads a packet's kind, subject and start to show and find items.
//
// Its data lives in the desktop registry, under HKEY_CURRENT_USER
// "Software\Quillbridge\DayvexKeeper\Items": one REG_BINARY value per item,
// named by the item's decimal id, holding the stamp (u32, little-endian,
// bumped on every change) and then the packet. The key's value "Identity"
// (16 random bytes, REG_BINARY) is written when the key is made, so that a
// keeper whose items were removed and begun anew is told from the one the
// partnership knew (the desktop manager keeps it with its identities).
// "NextId" (REG_DWORD) is the id the next new item gets: ids are never given
// twice. "Index <16 hex digits>" (REG_BINARY, u32 ids) lists the items whose
// kind, subject and start or due date hash to the digits, so that the
// duplicate test reads only those. An item, its index entries and the next
// id change in one registry transaction; a store of an earlier keeper gets
// its index and next id from its items at its first write.
//
// Categories: a kept appointment or task names in PKT_REPLACED_CATEGORIES
// every category the desktop has held for it (before and now), so that its
// list replaces those on the device: the device drops what the desktop
// removed and keeps what the desktop never held, unless the packet is the
// desktop's version that won a conflict over the device's (the device then
// takes its list whole). An item without categories goes with an empty list.
//
// Duplicates: a new item that a kept one holds the same as (the same kind,
// and every value either packet holds, the other holds the same; Held
// values below) is that item: SetPacket with RSF_CHECK_DUPLICATES answers
// SYNC_E_ITEM_NOT_KEPT with RSF_DUPLICATE_OBJECT and stores nothing. Two
// items of one subject and start that differ in anything else are both
// kept: taking one for the other would lose what only it held.
#pragma once

#include <win/windows.h>

#include <vector>

class CPacketBuffer;

#define KEEPER_OBJTYPE "Dayvex"
#define KEEPER_PROGID "Quillbridge.DayvexKeeper"
#define KEEPER_CLSID_TEXT "{3B9E5D71-8C24-4F0A-A6D2-71C4E09B5F38}"
#define KEEPER_STORE_DESC "Dayvex Keeper"
#define KEEPER_ITEMS_KEY "Software\\Quillbridge\\DayvexKeeper\\Items"
#define KEEPER_IDENTITY_VALUE "Identity"
// Where the harness installs it on the desktop.
#define KEEPER_PATH "C:\\Program Files\\Quillbridge Harness\\DayvexKeeper.dll"

// Object kinds of the keeper's object bytes.
#define KEEPER_KIND_ITEM 31u
#define KEEPER_KIND_FOLDER 32u

struct KeptPacket {
    DWORD dwId = 0;
    DWORD dwStamp = 0;
    std::vector<BYTE> packet;
};

// False when the item does not exist or its value is not one of ours.
bool ReadKeptPacket(DWORD dwId, KeptPacket* pItem);
// Every item, by ascending id.
std::vector<KeptPacket> ListKeptPackets();
// Creates (dwId 0: the next id, never one given before) or rewrites an
// item; its stamp goes up by one, and the categories it names as replaced
// take in those it held and holds. *pItem receives the id, the new stamp and
// the packet as kept.
HRESULT WriteKeptPacket(DWORD dwId, const BYTE* pb, DWORD cb, KeptPacket* pItem);
HRESULT DeleteKeptPacket(DWORD dwId);
// Makes the items key with its identity (and its index) when it is missing.
HRESULT EnsureKeptStore();
// The items key's identity; false when the key or the value is missing.
bool ReadKeptStoreIdentity(std::vector<BYTE>* pIdentity);
// An item's packet as the keeper hands it out, in the form the device reads:
// an appointment's changed occurrences each in a packet of its own
// (PKT_EXCEPTION_ITEM), an all-day start and end in UTC by the rule of the
// zone the packet names (ZoneTime.h), and an empty PIMPR_CATEGORIES when the
// item has none; the rest as it is kept. E_POINTER when the packet would
// pass the limit.
HRESULT DesktopFormOf(const std::vector<BYTE>& kept, std::vector<BYTE>* pOut);
// Appends a property read from another packet, its value as it is.
HRESULT CopyPacketProperty(CPacketBuffer* pPacket, DWORD tag, const void* value);
// The id of a kept item that the packet duplicates, or 0. Held values: what
// the device would apply, by tag (an empty text, or a number the device
// takes for its absence, holds nothing; categories are a set of names; a
// changed occurrence the same inline or in its own packet); the device's
// zone and the replaced categories are not the item's; a packet that names
// a value left out cannot be compared and duplicates nothing.
DWORD FindKeptDuplicate(const BYTE* pb, DWORD cb);
