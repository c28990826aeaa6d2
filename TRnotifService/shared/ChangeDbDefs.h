// The change databases shared by the notification service and the device
// provider: the volume, the three databases, the record properties, the
// state-word bits and the two named mutexes that guard the databases.
#pragma once

#include <device/cedb.h>

// Volume "\tessaril.vol" in the root folder of the object store.
#define CHGDB_VOLUME_NAME u"tessaril.vol"
#define CHGDB_VOLUME_PATH u"\\tessaril.vol"

// Databases (type 0).
#define CHGDB_CONTACTS u"_notif_TR"
#define CHGDB_MESSAGES u"_notif_TRMSG"
#define CHGDB_CALENDAR u"_notif_TRDayvex"

// Record properties.
#define CHGPROP_ITEM_OID 0xA0690013u  // CEVT_UI4: Pocket Outlook object id; 0 or missing marks a dead record
#define CHGPROP_STATE 0xA0700012u     // CEVT_UI2: the state word
#define CHGPROP_ENTRYID 0xA0710041u   // CEVT_BLOB: the message's entry identifier
#define CHGPROP_KIND 0xA0770013u      // CEVT_UI4: ItemKind

// ItemKind of a Pocket Outlook item.
enum ItemKind : DWORD { ITEMKIND_CONTACT = 0, ITEMKIND_APPOINTMENT = 1, ITEMKIND_TASK = 2 };

// State word.
#define STATE_PARTNER_1 0x0001u
#define STATE_PARTNER_2 0x0002u
#define STATE_BOTH_PARTNERS 0x0003u
#define STATE_CHANGED_AGAIN 0x0010u
#define STATE_ECHO_COUNT 0xFF00u

// Named mutexes: contacts, appointments and tasks; messages.
#define CHGDB_ADDRESS_MUTEX u"Address{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}"
#define CHGDB_MESSAGE_MUTEX u"Message{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}"
