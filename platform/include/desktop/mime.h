// The mail store's MIME message object, as IStoreFolder::OpenMessage hands it
// out (desktop/mailstore.h).
//
// GetTextBody(TXT_HTML, IET_DECODED) answers a memory stream (IStream of
// win/stream.h, positioned at its start) with the message's HTML body: the
// first text/html part that is not an attachment, depth first, with its
// transfer encoding (base64, quoted-printable) undone and its bytes left in
// the part's own charset, unconverted; the charset is the part's "charset"
// parameter. A caller that writes the stream out therefore writes what the
// sender wrote. TXT_PLAIN answers the text/plain body the same way.
//
// Failure injection: "GetTextBody" (HRESULT).
#pragma once

#include <win/com.h>
#include <win/types.h>

struct IStream;
QB_DECLARE_HANDLE(HBODY);

#define TXT_PLAIN 1
#define TXT_HTML 2

// Encodings a body can be asked in. Only the decoded form is served.
using ENCODINGTYPE = DWORD;
#define IET_DECODED 4u  // transfer encoding undone, charset untouched

struct IMimeMessage : IUnknown {
    // E_INVALIDARG for another text type or encoding, E_POINTER without a
    // stream pointer; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the message has
    // no such body. *body (optional) receives a handle naming the part.
    STDMETHOD(GetTextBody)(DWORD textType, ENCODINGTYPE encoding, IStream** stream, HBODY* body) PURE;

protected:
    ~IMimeMessage() = default;
};

extern "C" {
QB_API extern const IID IID_IMimeMessage;
}
