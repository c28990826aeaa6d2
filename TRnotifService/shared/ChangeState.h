// Transitions of the state word of a change record, as pure functions so
// that both the notification service and the device provider compute them
// the same way (and so that they can be checked row by row).
//
// V is the state word read from the record; P the partner bit (1 or 2).
#pragma once

#include "ChangeDbDefs.h"

namespace chgstate {

// A new record of an item seen at seeding.
constexpr WORD kSeeded = 0x0000;
// A new record of an item first seen through a change notification, and the
// word written when the old state cannot be read.
constexpr WORD kChangedForBoth = STATE_BOTH_PARTNERS;

// Pocket Outlook reported that another process created or changed the item.
// A pending echo of the provider's own write is swallowed by counting it
// down; otherwise the item is changed for both partners. An item already
// changed for both (and nothing else in the low nibble) is marked changed
// again.
constexpr WORD OnPimChange(WORD v) {
    const WORD echo = static_cast<WORD>(v >> 8);
    WORD next = echo >= 1 ? static_cast<WORD>(((echo - 1) << 8) | (v & 0x00FF)) : kChangedForBoth;
    if ((v & 0x000F) == 0x0003) next = static_cast<WORD>(next | STATE_CHANGED_AGAIN);
    return next;
}

// Classification of a message by the watched folder that holds it: changed
// for both partners in the Outbox and in Deleted Items, and in the Inbox when
// its status asks for a full or an attachment download; unchanged otherwise.
constexpr DWORD kInboxTag = 0x81060102u;
constexpr DWORD kOutboxTag = 0x35E20102u;
constexpr DWORD kDeletedItemsTag = 0x35E30102u;
constexpr DWORD kStatusFullDownload = 0x00001000u;
constexpr DWORD kStatusAttachmentDownload = 0x00200000u;
constexpr WORD ClassifyMessage(DWORD folderTag, DWORD msgStatus) {
    if (folderTag == kOutboxTag || folderTag == kDeletedItemsTag) return kChangedForBoth;
    if (folderTag == kInboxTag && (msgStatus & (kStatusFullDownload | kStatusAttachmentDownload)) != 0)
        return kChangedForBoth;
    return 0;
}

// What the provider does with a record while it answers ActiveSync.
struct Decision {
    bool changed;    // reported changed (or, for a clear-change, the answer)
    bool writeBack;  // `value` must be written to the record
    WORD value;
};

// The provider enumerates changed objects for P: a record with P's bit is
// changed, and any bit above the low nibble is cleared on the way.
constexpr Decision OnEnumerate(WORD v, UINT p) {
    const bool changed = (v & p) != 0;
    const bool wb = changed && v > 0x000F;
    return {changed, wb, static_cast<WORD>(wb ? (v & 0x000F) : v)};
}

// ActiveSync clears the change of an object for P. When the item changed
// again, both partner bits stay so the newer change reaches P at the next
// synchronization, and the answer is TRUE; otherwise P's bit goes. The echo
// count always goes.
constexpr Decision OnClearChange(WORD v, UINT p) {
    const WORD low = static_cast<WORD>(v & 0x00FF);
    if (low & STATE_CHANGED_AGAIN) return {true, true, static_cast<WORD>(low & 0x00EF)};
    return {false, true, static_cast<WORD>(low & ~p & 0xFFFF)};
}

// ActiveSync asks whether a changed record concerns P.
constexpr Decision OnAskChanged(WORD v, UINT p) {
    const WORD low = static_cast<WORD>(v & 0x00FF);
    const bool changed = (low & p) != 0;
    const bool wb = changed && (low & STATE_CHANGED_AGAIN) != 0;
    return {changed, wb, static_cast<WORD>(wb ? (low & 0x00EF) : v)};
}

// The provider wrote a contact, appointment or task that came from P: the
// item stays changed for the other partner only, and the `echoes` Pocket
// Outlook notifications that the write causes are counted in the high byte.
// The count saturates at 255 rather than wrapping into the partner bits.
constexpr WORD AfterProviderPimWrite(UINT p, DWORD echoes) {
    const DWORD n = echoes > 255 ? 255 : echoes;
    return static_cast<WORD>(((~p) & STATE_BOTH_PARTNERS) | (n << 8));
}

// The provider wrote a message that came from P (no echo counting).
constexpr WORD AfterProviderMessageWrite(UINT p) { return static_cast<WORD>((~p) & STATE_BOTH_PARTNERS); }

}  // namespace chgstate
