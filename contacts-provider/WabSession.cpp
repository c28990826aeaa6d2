/*
 * Connects to the address-book library and wraps the calls made on it, so that buffers go back to
 * the WAB object that allocated them. OpenWabSession has to come first: it loads the library,
 * fills the two interface pointers the entry, table and name calls depend on, and settles the list
 * separator. OpenPabContents builds on OpenPab and leaves a table in m_pContents for reading rows,
 * deletion opens the book for itself, and name resolution goes straight to the address book.
 * CloseWabSession takes all this down again and is also run by the destructor.
 */
#include "WabSession.h"

#include "ContactIds.h"

#include <ProviderHolders.h>
#include <RegistryString.h>
#include <desktop/rapi.h>
#include <win/locale.h>

#include <cstring>
#include <string>

namespace {

// The personal address book's own contents, as the address book's contacts
// view asks for them.
constexpr ULONG kContentsTableFlags = 0x00300000;
// Resolve against the local book only, with no user interface, first match.
constexpr ULONG kResolveFlags = 0xAE000000;
// The char[5] buffers hold these four characters and a terminating NUL, so the two sizes must
// change together.
constexpr UINT kSeparatorChars = 4;

// Takes a separator when it is not empty and fits.
bool TakeSeparator(const std::string& text, char (&szSeparator)[5]) {
    // Four characters copy as 5 bytes with their NUL and just fill the buffer. Five are refused,
    // not cut, and szSeparator keeps what it held.
    if (text.empty() || text.size() > kSeparatorChars) return false;
    std::memcpy(szSeparator, text.c_str(), text.size() + 1);
    return true;
}

// The device's "SList" override (UTF-16), in 8 bits.
std::string DeviceListOverride() {
    HKEY hKey = nullptr;
    if (CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, u"nls\\overrides", 0, 0, &hKey) != ERROR_SUCCESS) return {};
    // Room for 130 UTF-16 characters; a longer value makes the query fail and so counts as no
    // override.
    BYTE value[260] = {};
    DWORD cb = sizeof value;
    DWORD type = 0;
    const LONG e = CeRegQueryValueEx(hKey, u"SList", nullptr, &type, value, &cb);
    CeRegCloseKey(hKey);
    if (e != ERROR_SUCCESS || type != REG_SZ || cb > sizeof value) return {};
    // Only the characters the value holds, whether or not it ends in a NUL.
    std::u16string text(cb / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), value, text.size() * sizeof(WCHAR));
    // A stored NUL ends the text here: ";" with its NUL has cb 4, gives two characters and shrinks
    // to one. Without one, the string's own terminator stops the search.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    if (text.empty()) return {};
    // Length -1 makes the result count the NUL, so ";" needs 2. A result of 1 means empty text and
    // 0 a failed conversion.
    const int need = WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (need <= 1) return {};
    std::string narrow(static_cast<size_t>(need), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, narrow.data(), need, nullptr, nullptr);
    // Drops the converted NUL, because TakeSeparator judges the text by its size.
    narrow.resize(static_cast<size_t>(need) - 1);
    return narrow;
}

// The device's "DefaultLCID"; 0 when it has none.
LCID DeviceDefaultLcid() {
    HKEY hKey = nullptr;
    if (CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, u"nls", 0, 0, &hKey) != ERROR_SUCCESS) return 0;
    DWORD value = 0, cb = sizeof value, type = 0;
    const LONG e = CeRegQueryValueEx(hKey, u"DefaultLCID", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &cb);
    CeRegCloseKey(hKey);
    // A value of another type also gives 0, which ReadListSeparator tests before it asks for a
    // locale.
    return e == ERROR_SUCCESS && type == REG_DWORD ? value : 0;
}

// The desktop's list separator for a locale; empty when it does not fit.
std::string DesktopListSeparator(LCID lcid) {
    char text[kSeparatorChars + 1] = {};
    // GetLocaleInfoA returns 0 when the text and its NUL need more than these 5 bytes, so a long
    // separator turns into an empty one instead of a cut one.
    return GetLocaleInfoA(lcid, LOCALE_SLIST, text, sizeof text) > 0 ? text : "";
}

// Clearing the pointer makes a second release do nothing; CloseWabSession can run once by call and
// again from the destructor.
template <class T>
void ReleaseInto(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

CWabSession::~CWabSession() { CloseWabSession(); }

// The first source that passes TakeSeparator wins. A five-character "SList", for example, falls
// through to the "DefaultLCID" locale, and the final "," guarantees a result.
void CWabSession::ReadListSeparator(char (&szSeparator)[5]) {
    if (TakeSeparator(DeviceListOverride(), szSeparator)) return;
    if (const LCID lcid = DeviceDefaultLcid(); lcid && TakeSeparator(DesktopListSeparator(lcid), szSeparator)) return;
    if (TakeSeparator(DesktopListSeparator(LOCALE_USER_DEFAULT), szSeparator)) return;
    std::strcpy(szSeparator, ",");
}

// A failure undoes nothing here: a library that was loaded stays in m_hLibrary until
// CloseWabSession or the destructor.
HRESULT CWabSession::OpenWabSession() {
    char szLibrary[MAX_PATH] = {};
    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, WAB_DLLPATH_KEY, nullptr, szLibrary, sizeof szLibrary)) ||
        !szLibrary[0])
        std::strcpy(szLibrary, WAB_DEFAULT_LIBRARY);
    m_hLibrary = LoadLibraryA(szLibrary);
    if (!m_hLibrary) return E_FAIL;
    auto pfnOpen = reinterpret_cast<LPWABOPEN>(GetProcAddress(m_hLibrary, "WABOpen"));
    if (!pfnOpen) return E_FAIL;

    WAB_PARAM param = {};
    param.cbSize = sizeof param;  // 32 on the 32-bit platform
    param.ulFlags = WAB_ENABLE_PROFILES;
    const HRESULT hr = pfnOpen(&m_pAddrBook, &m_pWabObject, &param, 0);
    if (FAILED(hr)) return hr;
    ReadListSeparator(m_szListSeparator);
    return hr;
}

void CWabSession::ClosePabContents() {
    ReleaseInto(m_pContents);
    // This pointer is a plain copy of m_pWabObject without a reference of its own, so it is
    // cleared and not released.
    m_pTableWabObject = nullptr;
}

// The interfaces run code inside the library, so every release comes before FreeLibrary. Callers
// must hand back their buffers earlier still, since FreeBuffer does nothing once m_pWabObject is
// null.
void CWabSession::CloseWabSession() {
    ClosePabContents();
    ReleaseInto(m_pAddrBook);
    ReleaseInto(m_pWabObject);
    if (m_hLibrary) FreeLibrary(m_hLibrary);
    m_hLibrary = nullptr;
}

void CWabSession::FreeBuffer(void* pv) {
    if (pv && m_pWabObject) m_pWabObject->FreeBuffer(pv);
}

HRESULT CWabSession::OpenEntry(ULONG cbEntryId, const BYTE* lpEntryId, ULONG ulFlags, IMAPIProp** ppEntry) {
    *ppEntry = nullptr;
    if (!m_pAddrBook) return E_UNEXPECTED;
    ULONG ulType = 0;
    return m_pAddrBook->OpenEntry(cbEntryId, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(lpEntryId)), &IID_IMAPIProp,
                                  ulFlags, &ulType, reinterpret_cast<IUnknown**>(ppEntry));
}

HRESULT CWabSession::OpenPab(ULONG ulFlags, IABContainer** ppPab) {
    *ppPab = nullptr;
    if (!m_pAddrBook) return E_UNEXPECTED;
    ULONG cbPab = 0;
    LPENTRYID lpPab = nullptr;
    HRESULT hr = m_pAddrBook->GetPAB(&cbPab, &lpPab);
    if (FAILED(hr)) return hr;
    ULONG ulType = 0;
    hr = m_pAddrBook->OpenEntry(cbPab, lpPab, &IID_IABContainer, ulFlags, &ulType, reinterpret_cast<IUnknown**>(ppPab));
    // The identifier is needed only for the call above, so it is freed whether or not the open
    // succeeded.
    FreeBuffer(lpPab);
    return hr;
}

// Closes an earlier table first. Once GetContentsTable has succeeded, a later failure, including
// the empty-book result, leaves the table in m_pContents until ClosePabContents or the next open.
HRESULT CWabSession::OpenPabContents(LPSPropTagArray lpColumns) {
    ClosePabContents();
    IABContainer* pPab = nullptr;
    HRESULT hr = OpenPab(0, &pPab);
    if (FAILED(hr)) return hr;
    m_pTableWabObject = m_pWabObject;
    hr = pPab->GetContentsTable(kContentsTableFlags, &m_pContents);
    pPab->Release();
    if (FAILED(hr)) return hr;

    ULONG cRows = 0;
    hr = m_pContents->GetRowCount(0, &cRows);
    if (FAILED(hr)) return hr;
    if (cRows == 0) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    hr = m_pContents->SetColumns(lpColumns, 0);
    if (SUCCEEDED(hr)) hr = m_pContents->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    return hr;
}

HRESULT CWabSession::DeleteWabEntry(ULONG cbEntryId, const BYTE* lpEntryId) {
    IABContainer* pPab = nullptr;
    HRESULT hr = OpenPab(0, &pPab);
    if (FAILED(hr)) return hr;
    // Both structures only point at the caller's bytes, which must stay valid until DeleteEntries
    // returns.
    SBinary entry = {cbEntryId, const_cast<BYTE*>(lpEntryId)};
    ENTRYLIST list = {1, &entry};
    hr = pPab->DeleteEntries(&list, 0);
    pPab->Release();
    return hr;
}

HRESULT CWabSession::ResolveWabName(const SPropValue& displayName, HWND hwndOwner, LPADRLIST* lppAdrList) {
    *lppAdrList = nullptr;
    if (!m_pAddrBook || !m_pWabObject || !displayName.Value.lpszA) return E_UNEXPECTED;
    LPADRLIST lpList = nullptr;
    HRESULT hr = m_pWabObject->AllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<LPVOID*>(&lpList));
    if (FAILED(hr)) return hr;
    // Zeroing leaves rgPropVals null, so FreeAdrList can clean up the list even when the next
    // allocation fails.
    std::memset(lpList, 0, CbNewADRLIST(1));
    lpList->cEntries = 1;
    // The entry's one value is its own buffer: the address book replaces it
    // with the resolved contact's values and frees it.
    hr = m_pWabObject->AllocateBuffer(sizeof(SPropValue), reinterpret_cast<LPVOID*>(&lpList->aEntries[0].rgPropVals));
    if (SUCCEEDED(hr)) {
        const size_t cch = std::strlen(displayName.Value.lpszA) + 1;
        LPSTR lpszName = nullptr;
        // AllocateMore ties the name to the value array, so the one FreeBuffer on rgPropVals
        // releases both.
        hr = m_pWabObject->AllocateMore(static_cast<ULONG>(cch), lpList->aEntries[0].rgPropVals,
                                        reinterpret_cast<LPVOID*>(&lpszName));
        if (SUCCEEDED(hr)) {
            std::memcpy(lpszName, displayName.Value.lpszA, cch);
            lpList->aEntries[0].cValues = 1;
            lpList->aEntries[0].rgPropVals[0].ulPropTag = displayName.ulPropTag;
            lpList->aEntries[0].rgPropVals[0].Value.lpszA = lpszName;
            hr = m_pAddrBook->ResolveName(reinterpret_cast<ULONG_PTR>(hwndOwner), kResolveFlags, nullptr, lpList);
        }
    }
    if (FAILED(hr)) {
        FreeAdrList(lpList);
        return hr;
    }
    *lppAdrList = lpList;
    return hr;
}

void CWabSession::FreeAdrList(LPADRLIST lpAdrList) {
    if (!lpAdrList) return;
    // The value arrays go first, because their pointers are stored in the list itself.
    for (ULONG i = 0; i < lpAdrList->cEntries; ++i) FreeBuffer(lpAdrList->aEntries[i].rgPropVals);
    FreeBuffer(lpAdrList);
}

HRESULT CWabSession::ReadNoChangeDisplayName(DWORD* pdwValue) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CONTAVO_PRODUCT_KEY, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return S_OK;
    CAutoRegKey key(hKey);
    // Read into a local so that a value of the wrong size cannot disturb *pdwValue. The size alone
    // decides: the registry type is not asked for.
    DWORD value = 0, cb = sizeof value;
    if (RegQueryValueExA(key, CONTAVO_NO_CHANGE_DISPLAY_NAME, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value),
                         &cb) == ERROR_SUCCESS &&
        cb == sizeof value)
        *pdwValue = value;
    return S_OK;
}
