/*
 * Owns one reference each to the mail store's namespace and its Inbox, taken by Open and given
 * back by Close, which Open also calls first so that reopening leaks nothing.
 */
#include "WinMailAPI.h"

namespace {

// The mail client's store namespace class and interface.
const CLSID kClsidStoreNamespace = {0xE70C92A9, 0x4BFD, 0x11D1, {0x8A, 0x95, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xF3}};
const IID kIidStoreNamespace = {0xE70C92AA, 0x4BFD, 0x11D1, {0x8A, 0x95, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xF3}};

// In-process server, in-process handler and local server.
constexpr DWORD kContext = 23;

}  // namespace

CWinMailAPI::~CWinMailAPI() {
    Close();
    OutputDebugStringA("DESTROYING CWinMailAPI\r\n");
}

HRESULT CWinMailAPI::Open() {
    Close();
    HRESULT hr = CoCreateInstance(kClsidStoreNamespace, nullptr, kContext, kIidStoreNamespace,
                                  reinterpret_cast<void**>(&m_pNamespace));
    if (FAILED(hr)) {
        m_pNamespace = nullptr;
        return hr;
    }
    hr = m_pNamespace->Initialize(nullptr, 0);
    // The namespace stays held after this failure, without an Inbox, until the next Open or Close
    // releases it.
    if (FAILED(hr)) return hr;
    hr = m_pNamespace->OpenSpecialFolder(FOLDER_INBOX, 0, &m_pInbox);
    if (FAILED(hr)) m_pInbox = nullptr;
    return hr;
}

void CWinMailAPI::Close() {
    if (m_pInbox) m_pInbox->Release();
    m_pInbox = nullptr;
    if (m_pNamespace) m_pNamespace->Release();
    m_pNamespace = nullptr;
}
