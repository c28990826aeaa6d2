// A device for the provider's tests: a fresh world with the device current
// and COM entered, the synchronized message store and its registry value,
// and ways to write and read change records from outside.
#pragma once

#include "tests/service_util.h"

#include <qb/mapiprops.h>
#include <qb/recordvalues.h>

#include <ProviderHolders.h>

#include <device/mapistore.h>
#include <device/poomstore.h>
#include <device/replsync.h>
#include <qb/registry.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/com.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tstest {

using trntest::ReadRecords;
using trntest::Record;
using trntest::RecordMessage;

// The record with that identifier (an empty one when there is none).
inline Record RecordOf(const char16_t* name, CEOID oid) {
    for (const Record& r : ReadRecords(name))
        if (r.oid == oid) return r;
    return Record{};
}
// A contact's (or, by its kind, an appointment's) record in "_notif_TR".
inline CEOID RecordContact(DWORD itemOid, WORD state, DWORD kind = ITEMKIND_CONTACT) {
    return trntest::RecordPimItem(CHGDB_CONTACTS, itemOid, state, kind);
}

// Values for Pocket Outlook items.
using qb::recvals::RecBlob;
using qb::recvals::RecText;
using qb::recvals::RecTime;

// The device's temporary folder (with its backslash) and a file in it.
std::u16string TempFolder();
std::u16string TempPath(const std::u16string& name);
bool WriteDeviceFile(const std::u16string& path, const std::vector<BYTE>& bytes);
// The file's bytes; false when it cannot be read.
bool ReadDeviceFile(const std::u16string& path, std::vector<BYTE>* bytes);
bool DeviceFileExists(const std::u16string& path);

// UTF-16LE bytes of a text, with its NUL when asked.
std::vector<BYTE> Utf16Bytes(std::u16string_view text, bool withNul = false);

using Bstr = CBstrText;

// A fresh world with the device current and COM entered on the test thread.
class DeviceTest : public qb::DeviceWorldTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The synchronized message store ("TREntryID" names it) and its folders.
    void MakeStore();
    qb::mapi::EntryId Message(const qb::mapi::EntryId& folder, std::vector<SPropValue> props);
    // A contact with these properties; its OID.
    CEOID Contact(std::vector<CEPROPVAL> props);
    // A message opened through a MAPI session of the test's own (released by
    // the caller).
    IMessage* OpenMessage(const qb::mapi::EntryId& id);
    // A property of a message as stored (see qb::mapi::ReadProp).
    std::vector<BYTE> Prop(const qb::mapi::EntryId& id, ULONG tag);
    bool HasProp(const qb::mapi::EntryId& id, ULONG tag);

    IMAPISession* session_ = nullptr;
    qb::mapi::EntryId store_, inbox_, outbox_, deleted_, sent_, drafts_;
};

}  // namespace tstest
