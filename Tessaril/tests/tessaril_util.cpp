/*
 * Builds the device that the provider's tests run on and lets them look at it from outside. SetUp
 * enters the world and COM, and MakeStore must follow before a test puts messages in the folders.
 * The MAPI session starts only when OpenMessage is first called, and TearDown undoes all this in
 * reverse. The file helpers go through the device's own file calls and report failure as false,
 * while the message helpers record it as a test failure and return what they have.
 */
#include "tessaril_util.h"

#include <qb/faults.h>
#include <win/files.h>
#include <win/kernel.h>

namespace tstest {

std::u16string TempFolder() {
    WCHAR buf[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, buf);
    std::u16string s(buf, n);
    // GetTempPathW returns 0 on failure, which makes the string empty; that test has to come
    // before back(). "\Temp" becomes "\Temp\".
    if (s.empty() || s.back() != u'\\') s += u'\\';
    return s;
}

std::u16string TempPath(const std::u16string& name) { return TempFolder() + name; }

bool WriteDeviceFile(const std::u16string& path, const std::vector<BYTE>& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // Creating the file is enough for empty content, so no write is made. A write that stores
    // fewer bytes than asked counts as a failure.
    bool ok = bytes.empty() || (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                                written == bytes.size());
    CloseHandle(h);
    return ok;
}

bool ReadDeviceFile(const std::u16string& path, std::vector<BYTE>* bytes) {
    bytes->clear();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Reads until a successful read returns no bytes, which marks the end: 5000 bytes take reads
    // of 4096, 904 and 0. A failed read also ends the loop, keeping the bytes already read but
    // returning false.
    BYTE chunk[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(h, chunk, sizeof chunk, &got, nullptr) != FALSE) && got) bytes->insert(bytes->end(), chunk, chunk + got);
    CloseHandle(h);
    return ok;
}

bool DeviceFileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<BYTE> Utf16Bytes(std::u16string_view text, bool withNul) {
    std::vector<BYTE> b;
    for (char16_t c : text) {
        // Low byte first, whatever the host's byte order: U+20AC gives AC 20.
        b.push_back(static_cast<BYTE>(c & 0xFF));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    if (withNul) b.insert(b.end(), {0, 0});
    return b;
}

void DeviceTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(DeviceWorldTest::SetUp());
    // S_FALSE, for COM already entered on this thread, passes too and needs its CoUninitialize
    // just the same.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
}

void DeviceTest::TearDown() {
    // Faults go first so that none left by a test can hit the calls below.
    qb::ClearFaults();
    if (session_) {
        session_->Logoff(0, 0, 0);
        session_->Release();
        MAPIUninitialize();
        session_ = nullptr;
    }
    CoUninitialize();
    DeviceWorldTest::TearDown();
}

void DeviceTest::MakeStore() {
    ASSERT_EQ(qb::mapi::CreateStore(u"Tessaril", u"Tessaril", &store_), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_CE_IPM_INBOX_ENTRYID, &inbox_), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_OUTBOX_ENTRYID, &outbox_), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_WASTEBASKET_ENTRYID, &deleted_), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_SENTMAIL_ENTRYID, &sent_), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_CE_IPM_DRAFTS_ENTRYID, &drafts_), S_OK);
    ASSERT_EQ(qb::RegSetBinary(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"TREntryID", store_), ERROR_SUCCESS);
}

qb::mapi::EntryId DeviceTest::Message(const qb::mapi::EntryId& folder, std::vector<SPropValue> props) {
    qb::mapi::EntryId id;
    EXPECT_EQ(qb::mapi::CreateMessage(folder, props.data(), static_cast<ULONG>(props.size()), &id), S_OK);
    return id;
}

CEOID DeviceTest::Contact(std::vector<CEPROPVAL> props) {
    CEOID oid = 0;
    EXPECT_EQ(qb::poom::CreateItem(olFolderContacts, props.data(), static_cast<WORD>(props.size()), &oid), S_OK);
    return oid;
}

IMessage* DeviceTest::OpenMessage(const qb::mapi::EntryId& id) {
    // Logs on once; later calls share the session until TearDown, so messages must be released
    // before then.
    if (!session_) {
        EXPECT_EQ(MAPIInitialize(nullptr), S_OK);
        EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session_), S_OK);
        if (!session_) return nullptr;
    }
    ULONG type = 0;
    IUnknown* unknown = nullptr;
    EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                  nullptr, MAPI_MODIFY, &type, &unknown),
              S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);
    return static_cast<IMessage*>(unknown);
}

// Ignores the result of ReadProp, so an absent property and an empty one can look alike here;
// HasProp tells them apart.
std::vector<BYTE> DeviceTest::Prop(const qb::mapi::EntryId& id, ULONG tag) {
    std::vector<BYTE> bytes;
    qb::mapi::ReadProp(id, tag, &bytes);
    return bytes;
}

bool DeviceTest::HasProp(const qb::mapi::EntryId& id, ULONG tag) {
    std::vector<BYTE> bytes;
    return qb::mapi::ReadProp(id, tag, &bytes) == S_OK;
}

}  // namespace tstest
