// The Windows address book, desktop side: WABOpen, the WAB object that
// allocates the buffers the address book hands out, the address book
// (IAddrBook), its containers (the root and the personal address book), the
// contents table of a container and its entries (mail users and
// distribution lists), declared from what the contacts provider calls.
//
// The address book speaks MAPI: its data types (SPropValue, SRowSet,
// ADRLIST, NOTIFICATION, ...) and base interfaces (IMAPIProp, IMAPITable,
// IMAPIContainer, IMAPIAdviseSink) are the ones device/mapi.h declares, one
// declaration of MAPI for the whole platform. Its property tags are in
// desktop/wabtags.h.
//
// Behaviour of this stand-in that callers rely on:
// - WABOpen is exported by the builtin library "wab32.dll" (desktop), which
//   the registry names: HKLM "Software\Microsoft\WAB\DLLPath" (default value)
//   = QB_WAB_LIBRARY_PATH after qb::InstallAddressBook. Without a file name
//   in WAB_PARAM it opens the file named by the default value of HKCU
//   "Software\Microsoft\WAB\WAB4\Wab File Name"; when that value is missing
//   it makes the user's address book under the application data folder and
//   records its path there. The file is created when missing (its folder
//   must exist).
// - Everything lives in that one file (SQLite). Changes are written when an
//   entry's SaveChanges commits them; while any address book object of a
//   file is open, the last changes may still sit in the file's write-ahead
//   log beside it; once every object is released the file alone holds
//   everything (what a copy of it needs).
// - Entries are read and written through IMailUser: SetProps and DeleteProps
//   are kept pending in the object until SaveChanges commits them (in one
//   transaction); releasing the object discards what is pending. An entry
//   opened without MAPI_MODIFY refuses changes with MAPI_E_NO_ACCESS.
//   SaveChanges of a change stamps PR_LAST_MODIFICATION_TIME with the
//   machine's clock (one tick past the entry's previous stamp when the
//   clock has not moved since) and notifies the advise sinks; a SaveChanges
//   with nothing pending on a stored entry changes nothing. Without
//   KEEP_OPEN_READWRITE the object is closed by SaveChanges (later calls
//   answer MAPI_E_INVALID_OBJECT); KEEP_OPEN_READONLY keeps it for reading.
//   A new entry (CreateEntry with the template of PR_DEF_CREATE_MAILUSER or
//   PR_DEF_CREATE_DL of the personal address book) is stored by its first
//   SaveChanges, and only then has a PR_ENTRYID.
// - Texts are kept in UTF-16. PT_STRING8 values are converted with the
//   machine's ANSI code page in both directions; GetProps without
//   MAPI_UNICODE (and every tag asked for with PT_STRING8) answers 8-bit
//   texts, multi-valued texts likewise. PR_ENTRYID, PR_OBJECT_TYPE,
//   PR_CREATION_TIME and PR_LAST_MODIFICATION_TIME are computed or stamped
//   (SetProps reports MAPI_E_COMPUTED for them). A missing value comes back
//   as PT_ERROR with MAPI_E_NOT_FOUND and the call answers
//   MAPI_W_ERRORS_RETURNED.
// - Entry identifiers: on a desktop before Windows 6 an opaque 16-byte form
//   (four zero flag bytes, "QBWB", the object type and the record number,
//   little-endian); from Windows 6 on a UTF-16 text with its NUL,
//   "/GUID:{...}/PATH:C:\Users\user\Contacts\<display name>.contact", whose
//   path follows the entry's display name at the time it is read (so two
//   identifiers of one entry may differ after "/PATH"). OpenEntry and
//   CompareEntryIDs accept both forms. Containers and templates always have
//   the opaque form; OpenEntry with no identifier opens the root container.
// - The contents table of the root and of the personal address book lists
//   every entry (mail users and distribution lists) that existed when it was
//   opened, in the order they were created; rows of entries deleted since are
//   skipped. Rows (SRowSet) are freed by freeing each row's lpProps and then
//   the row set with the WAB object's FreeBuffer.
// - Advise sinks are called on a notification thread of the desktop, never on
//   the thread that made the change; Unadvise returns only after a call in
//   flight for that connection has returned (unless it is made from that
//   call). An advise on the whole book (no identifier) or on the personal
//   address book hears every change of the book; an advise on one entry
//   hears that entry. A stored new entry notifies fnevObjectCreated for it,
//   a change fnevObjectModified for it, a deletion fnevObjectDeleted for it;
//   creation and deletion also notify fnevObjectModified for the personal
//   address book, so a sink that asked for modifications alone hears of
//   every change.
// - ResolveName resolves each entry of the list that has no PR_ENTRYID by
//   its PR_DISPLAY_NAME (8-bit or UTF-16) against the book's entries
//   (compared without regard to case; the first one created wins), without
//   any user interface: the entry's values are replaced by PR_ENTRYID,
//   PR_OBJECT_TYPE, PR_DISPLAY_NAME_A and, when the entry has them,
//   PR_EMAIL_ADDRESS_A and PR_ADDRTYPE_A, in a new WAB buffer (the old values
//   are freed with FreeBuffer). A name that matches nothing answers
//   MAPI_E_NOT_FOUND.
// - Failure injection (qb/faults.h, an HRESULT): "WABOpen",
//   "IWABObject::AllocateBuffer", "IAddrBook::OpenEntry", "IAddrBook::GetPAB",
//   "IAddrBook::Advise", "IAddrBook::ResolveName",
//   "IABContainer::GetContentsTable", "IABContainer::CreateEntry",
//   "IABContainer::DeleteEntries", "IMailUser::GetProps",
//   "IMailUser::SetProps", "IMailUser::DeleteProps",
//   "IMailUser::SaveChanges", "IWabTable::GetRowCount",
//   "IWabTable::SetColumns", "IWabTable::SeekRow", "IWabTable::QueryRows".
#pragma once

#include <device/mapi.h>
#include <desktop/wabtags.h>

// Object type of a distribution list (PR_OBJECT_TYPE, OpenEntry).
#define MAPI_DISTLIST 0x00000008u

// WAB_PARAM::ulFlags: the address book of the user's profile.
#define WAB_ENABLE_PROFILES 0x00400000u

#define MAPI_E_AMBIGUOUS_RECIP MAKE_MAPI_E(0x700)

// The parameters of WABOpen. 32-bit size 32.
struct WAB_PARAM {
    ULONG cbSize;
    HWND hwnd;
    LPSTR szFileName;  // NULL: the user's default address book
    ULONG ulFlags;
    GUID guidPSExt;
};
using LPWAB_PARAM = WAB_PARAM*;

struct IWABObject;
struct IAddrBook;
using LPWABOBJECT = IWABObject*;
using LPADRBOOK = IAddrBook*;
using LPMAPIPROP = IMAPIProp*;

// Allocates the buffers the address book hands out and frees them (a buffer
// and what was allocated "more" onto it go together).
struct IWABObject : IUnknown {
    STDMETHOD(AllocateBuffer)(ULONG cbSize, LPVOID* lppBuffer) PURE;
    STDMETHOD(AllocateMore)(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) PURE;
    STDMETHOD(FreeBuffer)(LPVOID lpBuffer) PURE;

protected:
    ~IWABObject() = default;
};

struct IAddrBook : IMAPIProp {
    // No identifier: the root container. *lpulObjType gets MAPI_ABCONT,
    // MAPI_MAILUSER or MAPI_DISTLIST.
    STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                         IUnknown** lppUnk) PURE;
    // *lpulResult TRUE when both name the same object.
    STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                               ULONG ulFlags, ULONG* lpulResult) PURE;
    STDMETHOD(Advise)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                      ULONG* lpulConnection) PURE;
    STDMETHOD(Unadvise)(ULONG ulConnection) PURE;
    STDMETHOD(ResolveName)(ULONG_PTR ulUIParam, ULONG ulFlags, LPSTR lpszNewEntryTitle, LPADRLIST lpAdrList) PURE;
    // The personal address book's identifier, in a WAB buffer.
    STDMETHOD(GetPAB)(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) PURE;

protected:
    ~IAddrBook() = default;
};

struct IABContainer : IMAPIContainer {
    // A new entry made from a template (PR_DEF_CREATE_MAILUSER or
    // PR_DEF_CREATE_DL of the container), stored by its SaveChanges.
    STDMETHOD(CreateEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags, LPMAPIPROP* lppMAPIPropEntry) PURE;
    // Entries that do not exist (any more) are skipped
    // (MAPI_W_PARTIAL_COMPLETION).
    STDMETHOD(DeleteEntries)(LPENTRYLIST lpEntries, ULONG ulFlags) PURE;

protected:
    ~IABContainer() = default;
};
using LPABCONT = IABContainer*;

struct IMailUser : IMAPIProp {
protected:
    ~IMailUser() = default;
};
using LPMAILUSER = IMailUser*;

extern "C" {
QB_API extern const IID IID_IAddrBook;
QB_API extern const IID IID_IABContainer;
QB_API extern const IID IID_IMailUser;
QB_API extern const IID IID_IDistList;
QB_API extern const IID IID_IWABObject;

// The export of the address-book library ("WABOpen" of "wab32.dll").
QB_API HRESULT WABOpen(LPADRBOOK* lppAdrBook, LPWABOBJECT* lppWABObject, LPWAB_PARAM lpWP, DWORD Reserved2);
}
using LPWABOPEN = HRESULT (*)(LPADRBOOK* lppAdrBook, LPWABOBJECT* lppWABObject, LPWAB_PARAM lpWP, DWORD Reserved2);
