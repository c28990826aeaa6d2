// DMProcessConfigXML (device/cfgmgr.h): the configuration manager called on
// the device, its answer handed out as a block the caller deletes.
#include "desktop/configmgr.h"

#include <device/cfgmgr.h>
#include <qb/faults.h>
#include <qb/text.h>
#include <win/base.h>

#include <algorithm>
#include <new>

extern "C" HRESULT DMProcessConfigXML(LPCWSTR document, DWORD flags, LPWSTR* result) {
    if (!result) return E_INVALIDARG;
    *result = nullptr;
    HRESULT hr;
    if (qb::ShouldFailHr("DMProcessConfigXML", &hr)) return hr;
    if (!document) return E_INVALIDARG;
    std::optional<std::u16string> answer;
    hr = qb::AnswerDeviceConfig(qb::WView(document), flags, &answer);
    if (SUCCEEDED(hr) && answer) {
        auto* out = new (std::nothrow) WCHAR[answer->size() + 1];
        if (!out) return E_OUTOFMEMORY;
        std::copy(answer->begin(), answer->end(), out);
        out[answer->size()] = 0;
        *result = out;
    }
    return hr;
}
