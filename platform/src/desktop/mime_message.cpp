// The MIME message object of the desktop mail store: a message opened from a
// folder, handing out its text bodies as memory streams.
#include "desktop/mailstore_internal.h"

#include <desktop/mime.h>
#include <qb/comobject.h>
#include <qb/faults.h>
#include <win/stream.h>

extern "C" {
// Serves one parsed message through COM: CreateMimeMessage moves the parsed data into a new
// object, and GetTextBody wraps its HTML or plain bytes in a stream made for that call. The stored
// message is only read after construction, so repeated calls start from the same bytes.
const IID IID_IMimeMessage = {0xFD853CD5, 0x7F86, 0x11D0, {0x82, 0x52, 0x00, 0xC0, 0x4F, 0xD8, 0x5A, 0xB4}};
}

namespace qb::mailstore {

namespace {

class CMimeMessage final : public ComObject<IMimeMessage> {
public:
    explicit CMimeMessage(ParsedMessage message) : message_(std::move(message)) {}

    STDMETHODIMP GetTextBody(DWORD textType, ENCODINGTYPE encoding, IStream** stream, HBODY* body) override {
        // Cleared before any check, so a caller that passed a pointer finds null after every
        // failure.
        if (stream) *stream = nullptr;
        HRESULT fault;
        if (qb::ShouldFailHr("GetTextBody", &fault)) return fault;
        if ((textType != TXT_HTML && textType != TXT_PLAIN) || encoding != IET_DECODED) return E_INVALIDARG;
        if (!stream) return E_POINTER;
        bool html = textType == TXT_HTML;
        if (!(html ? message_.hasHtml : message_.hasText)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        const std::string& bytes = html ? message_.htmlBytes : message_.textBytes;
        // The stream call takes a 32-bit length; without this test the cast below would cut a
        // larger body short.
        if (bytes.size() > 0xFFFFFFFFu) return E_OUTOFMEMORY;
        *stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size()));
        if (!*stream) return E_OUTOFMEMORY;
        // The handle is the text type number itself, not a pointer, and is written only on
        // success.
        if (body) *body = reinterpret_cast<HBODY>(static_cast<ULONG_PTR>(textType));
        return S_OK;
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IMimeMessage, this}}; }
    ParsedMessage message_;
};

}  // namespace

HRESULT CreateMimeMessage(ParsedMessage message, REFIID riid, void** object) {
    return CreateComObject<CMimeMessage>(riid, object, std::move(message));
}

}  // namespace qb::mailstore
