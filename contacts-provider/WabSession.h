// CWabSession: the contacts folder's connection to the address book: the
// address-book library the registry names, the WAB object and the address
// book from its WABOpen, the device's list separator, and the personal
// address book's contents table while an enumeration runs. The folder and
// its object handler make every address-book call through it.
#pragma once

#include <desktop/wab.h>

class CWabSession {
public:
    CWabSession() = default;
    virtual ~CWabSession();
    CWabSession(const CWabSession&) = delete;
    CWabSession& operator=(const CWabSession&) = delete;

    // Loads the library, opens the user's address book and reads the list
    // separator. E_FAIL when the library or its "WABOpen" is missing, else
    // WABOpen's result.
    HRESULT OpenWabSession();
    // Releases the contents table, the address book and the WAB object, and
    // unloads the library.
    void CloseWabSession();
    // Opens the personal address book's contents table with these columns,
    // positioned at its first row. HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)
    // when the book is empty.
    HRESULT OpenPabContents(LPSPropTagArray lpColumns);
    void ClosePabContents();
    // Deletes one entry from the personal address book.
    HRESULT DeleteWabEntry(ULONG cbEntryId, const BYTE* lpEntryId);
    // Resolves a display name (an 8-bit PR_DISPLAY_NAME_A value) to one
    // entry; on success *lppAdrList is an address list of one entry with the
    // resolved contact's values, which the caller frees with FreeAdrList.
    HRESULT ResolveWabName(const SPropValue& displayName, HWND hwndOwner, LPADRLIST* lppAdrList);
    void FreeAdrList(LPADRLIST lpAdrList);
    // "NoChangeDisplayName" of the product key into *pdwValue (left as it is
    // when missing); always S_OK.
    static HRESULT ReadNoChangeDisplayName(DWORD* pdwValue);

    // Opens an entry of the address book (flags 0 or MAPI_MODIFY).
    HRESULT OpenEntry(ULONG cbEntryId, const BYTE* lpEntryId, ULONG ulFlags, IMAPIProp** ppEntry);
    // Opens the personal address book (its identifier from GetPAB).
    HRESULT OpenPab(ULONG ulFlags, IABContainer** ppPab);
    // Frees a buffer of the address book (NULL does nothing).
    void FreeBuffer(void* pv);

    IAddrBook* GetAddrBook() const { return m_pAddrBook; }
    IWABObject* GetWabObject() const { return m_pWabObject; }
    IMAPITable* GetContentsTable() const { return m_pContents; }
    // The device's list separator: at most four characters.
    LPCSTR GetListSeparator() const { return m_szListSeparator; }

    // The separator the device (or this desktop) uses: the device's "SList"
    // override, the list separator of the device's "DefaultLCID", the
    // desktop user's, or ",". One that does not fit four characters counts
    // as absent.
    static void ReadListSeparator(char (&szSeparator)[5]);

private:
    HMODULE m_hLibrary = nullptr;
    IWABObject* m_pWabObject = nullptr;
    IAddrBook* m_pAddrBook = nullptr;
    char m_szListSeparator[5] = ",";
    IMAPITable* m_pContents = nullptr;
    IWABObject* m_pTableWabObject = nullptr;  // frees the table's rows
};
