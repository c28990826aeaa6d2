// The harness's stand-in for the desktop calendar provider that partners
// the device's "Dayvex" type: a packet keeper. It keeps each appointment or
// task as the packet it last received (or that the harness wrote as a
// desktop user's edit), hands it back unchanged, and tells its own edits by
// a stamp. It knows nothing of calendars; the harness reads a packet's kind,
// subject and start to show and find items.
//
// Its data lives in the desktop registry, under HKEY_CURRENT_USER
// "Software\Quillbridge\DayvexKeeper\Items": one REG_BINARY value per item,
// named by the item's decimal id, holding the stamp (u32, little-endian,
// bumped on every change) and then the packet. The key's value "Identity"
// (16 random bytes, REG_BINARY) is written when the key is made, so that a
// keeper whose items were removed and begun anew is told from the one the
// partnership knew (the desktop manager keeps it with its identities).
//
// Duplicates: a new item whose packet has the kind, subject and start (an
// appointment) or due date (a task) of a kept item is that item: SetPacket
// with RSF_CHECK_DUPLICATES answers SYNC_E_ITEM_NOT_KEPT with
// RSF_DUPLICATE_OBJECT and stores nothing. The rest of the packet (end,
// body, recurrence, attendees) is not compared: two items of one subject at
// one time are one item to a user.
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
// Creates (dwId 0: the next free id) or rewrites an item; its stamp goes up
// by one. *pItem receives the id and the new stamp.
HRESULT WriteKeptPacket(DWORD dwId, const BYTE* pb, DWORD cb, KeptPacket* pItem);
HRESULT DeleteKeptPacket(DWORD dwId);
// Makes the items key with its identity when it is missing.
HRESULT EnsureKeptStore();
// The items key's identity; false when the key or the value is missing.
bool ReadKeptStoreIdentity(std::vector<BYTE>* pIdentity);
// An item's packet as the keeper hands it out (see Hand-out above); a task
// as it is kept. E_POINTER when the packet would pass the limit.
HRESULT DesktopFormOf(const std::vector<BYTE>& kept, std::vector<BYTE>* pOut);
// Appends a property read from another packet, its value as it is.
HRESULT CopyPacketProperty(CPacketBuffer* pPacket, DWORD tag, const void* value);
// The id of a kept item that the packet duplicates (kind, subject, start or
// due date), or 0.
DWORD FindKeptDuplicate(const BYTE* pb, DWORD cb);
