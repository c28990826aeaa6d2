// Sync-data requests of "Message" and "Address" as the device receives
// them: the code, the set flag and the data bytes come from the input and go
// to the type handlers' DataRequest. Without a message store to open, every
// request ends at its checks, the open of an entry identifier made of the
// input, or the handling of the records and names it carries.
#include "ContactTypeHandler.h"
#include "MessageTypeHandler.h"
#include "Provider.h"

#include <qb/world.h>

#include <cstring>
#include <vector>

namespace {

struct Env {
    qb::MachineScope scope{qb::Device()};
    CProvider provider;
    CObjTypeHandler* message = new CMessageTypeHandler(provider);
    CObjTypeHandler* contacts = new CContactTypeHandler(provider);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 6) return 0;
    SDREQUEST request;
    std::memset(&request, 0, sizeof request);
    request.uCode = data[0] % 7;
    request.fSet = data[1] & 1;
    const bool withData = (data[1] & 2) != 0;
    CObjTypeHandler* handler = (data[1] & 4) ? env.contacts : env.message;
    // The size the request claims may be smaller than the bytes present,
    // never larger.
    std::vector<BYTE> bytes(data + 6, data + size);
    UINT claimed = static_cast<UINT>(data[2] | data[3] << 8 | data[4] << 16);
    if (claimed > bytes.size()) claimed = static_cast<UINT>(bytes.size());
    request.lpData = withData && !bytes.empty() ? bytes.data() : nullptr;
    request.cbData = claimed;
    handler->DataRequest(&request);
    if (request.lpData && request.cbData > bytes.size()) __builtin_trap();
    return 0;
}
