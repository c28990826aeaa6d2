// Sync-data requests of "Message" and "Address" as the device receives
// them: the code, the set flag and the data bytes come from the input and go
// to the type handlers' DataRequest. Where the input asks for it, the request
// comes between the opening of a device message that has a body and two
// attachments and its closing, as the desktop sends it, so that the records
// and names it carries reach the message's attachments and the temporary
// folder; otherwise it ends at its checks or at the open of an entry
// identifier made of the input.
#include "ContactTypeHandler.h"
#include "MessageTypeHandler.h"
#include "Provider.h"

#include <device/mapistore.h>
#include <qb/tempworld.h>
#include <qb/world.h>
#include <win/files.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// Every input may write and delete files: the world lies in memory (tmpfs)
// where the host has one.
std::string_view MemoryFolder() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ""; }

struct Env {
    Env() {
        if (FAILED(world.Open())) std::abort();
        scope = new qb::MachineScope(qb::Device());
        qb::mapi::EntryId store, inbox;
        SPropValue body{};
        body.ulPropTag = PR_BODY_W;
        body.Value.lpszW = const_cast<LPWSTR>(u"a body");
        if (FAILED(qb::mapi::CreateStore(u"Tessaril", u"Tessaril", &store)) ||
            FAILED(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox)) ||
            FAILED(qb::mapi::CreateMessage(inbox, &body, 1, &message)))
            std::abort();
        for (const char16_t* name : {u"one.txt", u"two.bin"}) {
            BYTE content[3] = {1, 2, 3};
            SPropValue v[3] = {};
            v[0].ulPropTag = PR_ATTACH_FILENAME_W;
            v[0].Value.lpszW = const_cast<LPWSTR>(name);
            v[1].ulPropTag = PR_ATTACH_SIZE;
            v[1].Value.ul = sizeof content;
            v[2].ulPropTag = PR_ATTACH_DATA_BIN;
            v[2].Value.bin.cb = sizeof content;
            v[2].Value.bin.lpb = content;
            ULONG num = 0;
            if (FAILED(qb::mapi::AddAttachment(message, v, 3, &num))) std::abort();
        }
        provider = new CProvider;
        messages = new CMessageTypeHandler(*provider);
        contacts = new CContactTypeHandler(*provider);
    }

    qb::TempWorld world{"qbsyncdatafuzz", MemoryFolder()};
    qb::MachineScope* scope = nullptr;
    qb::mapi::EntryId message;
    CProvider* provider = nullptr;
    CObjTypeHandler* messages = nullptr;
    CObjTypeHandler* contacts = nullptr;
};

HRESULT Send(CObjTypeHandler* handler, BOOL set, UINT code, BYTE* data, UINT cb) {
    SDREQUEST request;
    std::memset(&request, 0, sizeof request);
    request.fSet = set;
    request.uCode = code;
    request.lpData = data;
    request.cbData = cb;
    return handler->DataRequest(&request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 6) return 0;
    SDREQUEST request;
    std::memset(&request, 0, sizeof request);
    request.uCode = data[0] % 7;
    request.fSet = data[1] & 1;
    const bool withData = (data[1] & 2) != 0;
    const bool contacts = (data[1] & 4) != 0;
    const bool onOpenMessage = !contacts && (data[1] & 8) != 0;
    CObjTypeHandler* handler = contacts ? env.contacts : env.messages;
    // The size the request claims may be smaller than the bytes present,
    // never larger.
    std::vector<BYTE> bytes(data + 6, data + size);
    UINT claimed = static_cast<UINT>(data[2] | data[3] << 8 | data[4] << 16);
    if (claimed > bytes.size()) claimed = static_cast<UINT>(bytes.size());
    request.lpData = withData && !bytes.empty() ? bytes.data() : nullptr;
    request.cbData = claimed;

    if (onOpenMessage) {
        std::vector<BYTE> id = env.message;
        if (Send(handler, TRUE, SYNC_MSG_OPEN, id.data(), static_cast<UINT>(id.size())) != S_OK) __builtin_trap();
        // The desktop asks for an attachment with the record it hands over
        // just before: the input's bytes serve as both.
        if (request.uCode == SYNC_MSG_GET_ATTACHMENT && !request.fSet) {
            std::vector<BYTE> record = bytes;
            Send(handler, TRUE, SYNC_MSG_SET_ATTACHMENT, record.empty() ? nullptr : record.data(),
                 static_cast<UINT>(record.size()));
        }
    }
    const HRESULT hr = handler->DataRequest(&request);
    if (request.lpData && request.cbData > bytes.size()) __builtin_trap();
    // A written attachment file is named in the answer; it is the desktop's
    // to fetch and delete, here at once.
    if (hr == S_OK && !contacts && !request.fSet && request.uCode == SYNC_MSG_GET_ATTACHMENT && request.lpData) {
        ATTACHRECORD answer;
        ReadAttachRecord(request.lpData, &answer);
        DeleteFileW(answer.szName);
    }
    if (onOpenMessage) {
        BYTE status[4] = {};
        Send(handler, TRUE, SYNC_MSG_CLOSE, status, sizeof status);
    }
    return 0;
}
