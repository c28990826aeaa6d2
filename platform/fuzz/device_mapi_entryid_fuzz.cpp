// Entry identifiers reach device MAPI from outside (the registry's stored
// store identifier, the desktop's sync-data requests): every session and
// store call that takes one must refuse bad bytes cleanly.
#include <device/mapi.h>
#include <device/mapistore.h>
#include <qb/world.h>

#include <cstring>
#include <vector>

namespace {

struct Fixture {
    IMAPISession* session = nullptr;
    IMsgStore* store = nullptr;
    qb::mapi::EntryId storeId, message;

    Fixture() {
        qb::SetCurrent(qb::Device());
        MAPIInitialize(nullptr);
        MAPILogonEx(0, nullptr, nullptr, 0, &session);
        qb::mapi::CreateStore(u"Fuzz", u"Tessaril", &storeId);
        qb::mapi::EntryId inbox;
        qb::mapi::SpecialFolder(storeId, PR_CE_IPM_INBOX_ENTRYID, &inbox);
        qb::mapi::CreateMessage(inbox, nullptr, 0, &message);
        session->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), reinterpret_cast<LPENTRYID>(storeId.data()),
                              nullptr, 0, &store);
    }
};

void Try(Fixture& f, std::vector<BYTE>& bytes) {
    auto* id = reinterpret_cast<LPENTRYID>(bytes.data());
    ULONG cb = static_cast<ULONG>(bytes.size());
    ULONG type = 0, result = 0;
    IUnknown* unk = nullptr;
    if (SUCCEEDED(f.session->OpenEntry(cb, id, nullptr, MAPI_BEST_ACCESS, &type, &unk)) && unk) unk->Release();
    unk = nullptr;
    if (SUCCEEDED(f.store->OpenEntry(cb, id, nullptr, MAPI_BEST_ACCESS, &type, &unk)) && unk) unk->Release();
    IMsgStore* other = nullptr;
    if (SUCCEEDED(f.session->OpenMsgStore(0, cb, id, nullptr, 0, &other)) && other) other->Release();
    f.session->CompareEntryIDs(cb, id, static_cast<ULONG>(f.message.size()),
                               reinterpret_cast<LPENTRYID>(f.message.data()), 0, &result);
    f.store->CompareEntryIDs(cb, id, cb, id, 0, &result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    std::vector<BYTE> bytes(data, data + size);
    Try(f, bytes);
    // The same bytes as an identifier of this store's length and in its
    // name, so that object types and row numbers are reached too.
    bytes.resize(f.storeId.size());
    std::memcpy(bytes.data() + 4, f.storeId.data() + 4, 16);
    Try(f, bytes);
    return 0;
}
