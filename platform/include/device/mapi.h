// Device MAPI: the device's message store system (sessions, message stores,
// folders, messages, attachments, recipients, tables, advise sinks), declared
// from what the device code calls.
//
// Behaviour of this stand-in that callers rely on:
// - The store writes through: SetProps, DeleteProps, a committed property
//   stream, CreateMessage, CreateAttach and ModifyRecipients change the store
//   at once and atomically; SaveChanges only confirms. Every object opens
//   read-write whatever access flags are given.
// - Entry identifiers are 32 bytes, unique among all stores of the device and
//   stable for an object's whole life (a move keeps it, a copy gets a new
//   one). CompareEntryIDs answers MAPI_E_INVALID_ENTRYID for bytes that are
//   no entry identifier of this store system.
// - GetProps and table columns are exact about types: a property stored as a
//   Unicode string is not found under its 8-bit tag (PT_UNSPECIFIED asks for
//   whatever type is stored). A missing value comes back as PT_ERROR with
//   MAPI_E_NOT_FOUND and the call answers MAPI_W_ERRORS_RETURNED.
// - Attachment numbers start at 1 and are never reused within a message.
// - A table lists the rows that existed when it was opened; a row whose
//   object has gone since is skipped.
// - Advise sinks are called on the device's notification thread, never on
//   the thread that made the change, one OnNotify per change with all its
//   notifications; Unadvise returns only after a call in flight for that
//   connection has returned (unless it is made from that very call).
// - Device MAPI lives on the device machine: MAPIInitialize elsewhere fails.
// - Failure injection (qb/faults.h, an HRESULT): "MAPIInitialize",
//   "MAPILogonEx", "MAPIAllocateBuffer", "MAPIAllocateMore", and each method
//   by "Interface::Method": "IMAPISession::GetMsgStoresTable",
//   "IMAPISession::OpenMsgStore", "IMAPISession::OpenEntry",
//   "IMAPISession::CompareEntryIDs", "IMAPISession::Advise",
//   "IMsgStore::Advise", "IMsgStore::OpenEntry", "IMsgStore::CompareEntryIDs",
//   "IMAPIProp::GetProps", "IMAPIProp::SetProps", "IMAPIProp::DeleteProps",
//   "IMAPIProp::OpenProperty", "IMAPIProp::CommitStream" (a property stream's
//   Commit), "IMAPIFolder::GetContentsTable", "IMAPIFolder::GetHierarchyTable",
//   "IMAPIFolder::OpenEntry", "IMAPIFolder::CreateMessage",
//   "IMAPIFolder::CopyMessages", "IMAPIFolder::DeleteMessages",
//   "IMAPIFolder::CreateFolder", "IMAPIFolder::DeleteFolder",
//   "IMessage::GetAttachmentTable", "IMessage::OpenAttach",
//   "IMessage::CreateAttach", "IMessage::DeleteAttach",
//   "IMessage::GetRecipientTable", "IMessage::ModifyRecipients",
//   "IMAPITable::SetColumns", "IMAPITable::QueryRows".
#pragma once

#include <win/com.h>

#include <win/stream.h>

// ---- Property tags --------------------------------------------------------------
#define PROP_TYPE_MASK 0x0000FFFFu
#define PROP_TYPE(tag) (static_cast<ULONG>(tag) & PROP_TYPE_MASK)
#define PROP_ID(tag) (static_cast<ULONG>(tag) >> 16)
#define PROP_TAG(type, id) ((static_cast<ULONG>(id) << 16) | static_cast<ULONG>(type))
#define CHANGE_PROP_TYPE(tag, type) ((static_cast<ULONG>(tag) & 0xFFFF0000u) | static_cast<ULONG>(type))
#define PROP_ID_NULL 0
#define PROP_ID_INVALID 0xFFFF

#define PT_UNSPECIFIED 0x0000u
#define PT_NULL 0x0001u
#define PT_I2 0x0002u
#define PT_LONG 0x0003u
#define PT_R4 0x0004u
#define PT_DOUBLE 0x0005u
#define PT_CURRENCY 0x0006u
#define PT_APPTIME 0x0007u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_OBJECT 0x000Du
#define PT_I8 0x0014u
#define PT_STRING8 0x001Eu
#define PT_UNICODE 0x001Fu
#define PT_SYSTIME 0x0040u
#define PT_CLSID 0x0048u
#define PT_BINARY 0x0102u
#define MV_FLAG 0x1000u
#define PT_MV_LONG (MV_FLAG | PT_LONG)
#define PT_MV_STRING8 (MV_FLAG | PT_STRING8)
#define PT_MV_UNICODE (MV_FLAG | PT_UNICODE)
#define PT_MV_BINARY (MV_FLAG | PT_BINARY)
#define PT_TSTRING PT_UNICODE

#include <device/mapitags.h>

// ---- Results ------------------------------------------------------------------------
#define MAKE_MAPI_E(code) MAKE_HRESULT(1, FACILITY_ITF, code)
#define MAKE_MAPI_S(code) MAKE_HRESULT(0, FACILITY_ITF, code)

#define MAPI_E_CALL_FAILED E_FAIL
#define MAPI_E_NOT_ENOUGH_MEMORY E_OUTOFMEMORY
#define MAPI_E_INVALID_PARAMETER E_INVALIDARG
#define MAPI_E_INTERFACE_NOT_SUPPORTED E_NOINTERFACE
#define MAPI_E_NO_ACCESS E_ACCESSDENIED
#define MAPI_E_NO_SUPPORT MAKE_MAPI_E(0x102)
#define MAPI_E_BAD_CHARWIDTH MAKE_MAPI_E(0x103)
#define MAPI_E_STRING_TOO_LONG MAKE_MAPI_E(0x105)
#define MAPI_E_UNKNOWN_FLAGS MAKE_MAPI_E(0x106)
#define MAPI_E_INVALID_ENTRYID MAKE_MAPI_E(0x107)
#define MAPI_E_INVALID_OBJECT MAKE_MAPI_E(0x108)
#define MAPI_E_OBJECT_CHANGED MAKE_MAPI_E(0x109)
#define MAPI_E_OBJECT_DELETED MAKE_MAPI_E(0x10A)
#define MAPI_E_BUSY MAKE_MAPI_E(0x10B)
#define MAPI_E_NOT_ENOUGH_DISK MAKE_MAPI_E(0x10D)
#define MAPI_E_NOT_ENOUGH_RESOURCES MAKE_MAPI_E(0x10E)
#define MAPI_E_NOT_FOUND MAKE_MAPI_E(0x10F)
#define MAPI_E_LOGON_FAILED MAKE_MAPI_E(0x111)
#define MAPI_E_DISK_ERROR MAKE_MAPI_E(0x116)
#define MAPI_E_BAD_COLUMN MAKE_MAPI_E(0x118)
#define MAPI_E_COMPUTED MAKE_MAPI_E(0x11A)
#define MAPI_E_CORRUPT_DATA MAKE_MAPI_E(0x11B)
#define MAPI_E_END_OF_SESSION MAKE_MAPI_E(0x200)
#define MAPI_E_INVALID_TYPE MAKE_MAPI_E(0x302)
#define MAPI_E_TYPE_NO_SUPPORT MAKE_MAPI_E(0x303)
#define MAPI_E_INVALID_BOOKMARK MAKE_MAPI_E(0x405)
#define MAPI_E_CORRUPT_STORE MAKE_MAPI_E(0x600)
#define MAPI_E_COLLISION MAKE_MAPI_E(0x604)
#define MAPI_E_NOT_INITIALIZED MAKE_MAPI_E(0x605)
#define MAPI_E_HAS_FOLDERS MAKE_MAPI_E(0x609)
#define MAPI_E_HAS_MESSAGES MAKE_MAPI_E(0x60A)
#define MAPI_W_ERRORS_RETURNED MAKE_MAPI_S(0x380)
#define MAPI_W_POSITION_CHANGED MAKE_MAPI_S(0x481)
#define MAPI_W_PARTIAL_COMPLETION MAKE_MAPI_S(0x680)

// ---- Flags -----------------------------------------------------------------------------
#define MAPI_MODIFY 0x00000001u
#define MAPI_CREATE 0x00000002u
#define MAPI_DEFERRED_ERRORS 0x00000008u
#define MAPI_BEST_ACCESS 0x00000010u
#define MAPI_UNICODE 0x80000000u
#define MAPI_NEW_SESSION 0x00000002u
#define MAPI_EXTENDED 0x00000020u
#define MAPI_NO_MAIL 0x00008000u
#define KEEP_OPEN_READONLY 0x00000001u
#define KEEP_OPEN_READWRITE 0x00000002u
#define FORCE_SAVE 0x00000004u
#define MESSAGE_MOVE 0x00000001u
#define OPEN_IF_EXISTS 0x00000001u
#define DEL_MESSAGES 0x00000001u
#define DEL_FOLDERS 0x00000004u
#define FOLDER_GENERIC 1u
#define MODRECIP_ADD 0x00000002u
#define MODRECIP_MODIFY 0x00000004u
#define MODRECIP_REMOVE 0x00000008u
#define TBL_BATCH 0x00000002u

// Object types (PR_OBJECT_TYPE, the OpenEntry answer, OBJECT_NOTIFICATION).
#define MAPI_STORE 0x00000001u
#define MAPI_ADDRBOOK 0x00000002u
#define MAPI_FOLDER 0x00000003u
#define MAPI_ABCONT 0x00000004u
#define MAPI_MESSAGE 0x00000005u
#define MAPI_MAILUSER 0x00000006u
#define MAPI_ATTACH 0x00000007u

// Recipient types (PR_RECIPIENT_TYPE).
#define MAPI_TO 1u
#define MAPI_CC 2u
#define MAPI_BCC 3u

// Message flags (PR_MESSAGE_FLAGS).
#define MSGFLAG_READ 0x00000001u
#define MSGFLAG_UNMODIFIED 0x00000002u
#define MSGFLAG_SUBMIT 0x00000004u
#define MSGFLAG_UNSENT 0x00000008u
#define MSGFLAG_HASATTACH 0x00000010u

// Attachment methods (PR_ATTACH_METHOD).
#define NO_ATTACHMENT 0u
#define ATTACH_BY_VALUE 1u

// Notification events.
#define fnevCriticalError 0x00000001u
#define fnevNewMail 0x00000002u
#define fnevObjectCreated 0x00000004u
#define fnevObjectDeleted 0x00000008u
#define fnevObjectModified 0x00000010u
#define fnevObjectMoved 0x00000020u
#define fnevObjectCopied 0x00000040u

// Table positions.
using BOOKMARK = ULONG_PTR;
#define BOOKMARK_BEGINNING (static_cast<BOOKMARK>(0))
#define BOOKMARK_CURRENT (static_cast<BOOKMARK>(1))
#define BOOKMARK_END (static_cast<BOOKMARK>(2))

// ---- Data ---------------------------------------------------------------------------------
struct MAPIUID {
    BYTE ab[16];
};

// An entry identifier: four flag bytes and the provider's bytes.
struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
};
using LPENTRYID = ENTRYID*;

struct SBinary {
    ULONG cb;
    LPBYTE lpb;
};
using LPSBinary = SBinary*;

struct SBinaryArray {
    ULONG cValues;
    SBinary* lpbin;
};
using ENTRYLIST = SBinaryArray;
using LPENTRYLIST = SBinaryArray*;

// Multi-valued properties (the address book's e-mail list and children's
// names): a count and an array of values.
struct SLPSTRArray {
    ULONG cValues;
    LPSTR* lppszA;
};
struct SWStringArray {
    ULONG cValues;
    LPWSTR* lppszW;
};
struct SLongArray {
    ULONG cValues;
    LONG* lpl;
};

struct SPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[1];
};
using LPSPropTagArray = SPropTagArray*;
#define CbNewSPropTagArray(n) (offsetof(SPropTagArray, aulPropTag) + (n) * sizeof(ULONG))
// A tag array with room for n tags, laid out like SPropTagArray.
#define SizedSPropTagArray(n, name) \
    struct _SPropTagArray_##name {  \
        ULONG cValues;              \
        ULONG aulPropTag[n];        \
    } name

union PV {
    short i;
    LONG l;
    ULONG ul;
    float flt;
    double dbl;
    unsigned short b;
    double at;
    FILETIME ft;
    LPSTR lpszA;
    SBinary bin;
    LPWSTR lpszW;
    LPGUID lpguid;
    LARGE_INTEGER li;
    SCODE err;
    LONG x;
    SLPSTRArray MVszA;
    SWStringArray MVszW;
    SBinaryArray MVbin;
    SLongArray MVl;
};

struct SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    PV Value;
};
using LPSPropValue = SPropValue*;

struct SPropProblem {
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    ULONG cProblem;
    SPropProblem aProblem[1];
};
using LPSPropProblemArray = SPropProblemArray*;

struct SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
};
using LPSRow = SRow*;

struct SRowSet {
    ULONG cRows;
    SRow aRow[1];
};
using LPSRowSet = SRowSet*;
#define CbNewSRowSet(n) (offsetof(SRowSet, aRow) + (n) * sizeof(SRow))

struct ADRENTRY {
    ULONG ulReserved1;
    ULONG cValues;
    LPSPropValue rgPropVals;
};
struct ADRLIST {
    ULONG cEntries;
    ADRENTRY aEntries[1];
};
using LPADRLIST = ADRLIST*;
#define CbNewADRLIST(n) (offsetof(ADRLIST, aEntries) + (n) * sizeof(ADRENTRY))

struct ERROR_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    SCODE scode;
    ULONG ulFlags;
    void* lpMAPIError;
};
struct NEWMAIL_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG ulFlags;
    LPWSTR lpszMessageClass;
    ULONG ulMessageFlags;
};
// For a move or a copy, lpEntryID/lpParentID name the object where it is now
// and lpOldID/lpOldParentID where it was (a move keeps the identifier).
struct OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG ulObjType;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG cbOldID;
    LPENTRYID lpOldID;
    ULONG cbOldParentID;
    LPENTRYID lpOldParentID;
    LPSPropTagArray lpPropTagArray;
};
struct NOTIFICATION {
    ULONG ulEventType;
    ULONG ulAlignPad;
    union {
        ERROR_NOTIFICATION err;
        NEWMAIL_NOTIFICATION newmail;
        OBJECT_NOTIFICATION obj;
    } info;
};
using LPNOTIFICATION = NOTIFICATION*;

// ---- Interfaces ----------------------------------------------------------------------------
struct IMAPITable;
struct IMAPIFolder;
struct IMessage;
struct IAttach;
struct IMsgStore;
struct IMAPISession;
using LPMAPITABLE = IMAPITable*;
using LPMAPIFOLDER = IMAPIFolder*;
using LPMESSAGE = IMessage*;
using LPATTACH = IAttach*;
using LPMDB = IMsgStore*;
using LPMAPISESSION = IMAPISession*;
using LPCIID = const IID*;

struct IMAPIAdviseSink : IUnknown {
    STDMETHOD_(ULONG, OnNotify)(ULONG cNotif, LPNOTIFICATION lpNotifications) PURE;

protected:
    ~IMAPIAdviseSink() = default;
};
using LPMAPIADVISESINK = IMAPIAdviseSink*;

struct IMAPIProp : IUnknown {
    STDMETHOD(SaveChanges)(ULONG ulFlags) PURE;
    // A null tag array reads every property.
    STDMETHOD(GetProps)(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppPropArray) PURE;
    STDMETHOD(GetPropList)(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) PURE;
    // A stream (IStream) on a string or binary property; a null interface
    // means IID_IStream. MAPI_CREATE starts the property empty (creating it),
    // MAPI_MODIFY keeps what it holds (creating it when missing); without
    // either the property must exist and the stream is read-only. What is
    // written reaches the store at Commit; a stream released uncommitted
    // changes nothing.
    STDMETHOD(OpenProperty)(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                            IUnknown** lppUnk) PURE;
    STDMETHOD(SetProps)(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) PURE;
    STDMETHOD(DeleteProps)(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) PURE;

protected:
    ~IMAPIProp() = default;
};

struct IMAPITable : IUnknown {
    STDMETHOD(SetColumns)(LPSPropTagArray lpPropTagArray, ULONG ulFlags) PURE;
    STDMETHOD(QueryColumns)(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) PURE;
    STDMETHOD(GetRowCount)(ULONG ulFlags, ULONG* lpulCount) PURE;
    STDMETHOD(SeekRow)(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) PURE;
    STDMETHOD(QueryPosition)(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) PURE;
    // Reads up to lRowCount rows forward from the cursor (a negative count
    // reads backwards) and moves the cursor past them; no row left gives a
    // row set of 0 rows. Free it with FreeProws.
    STDMETHOD(QueryRows)(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) PURE;

protected:
    ~IMAPITable() = default;
};

struct IMAPIContainer : IMAPIProp {
    STDMETHOD(GetContentsTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
    STDMETHOD(GetHierarchyTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
    STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                         IUnknown** lppUnk) PURE;

protected:
    ~IMAPIContainer() = default;
};

struct IMAPIFolder : IMAPIContainer {
    STDMETHOD(CreateMessage)(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) PURE;
    // lpDestFolder is an IMAPIFolder of the same store; MESSAGE_MOVE moves.
    STDMETHOD(CopyMessages)(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                            LPVOID lpProgress, ULONG ulFlags) PURE;
    STDMETHOD(DeleteMessages)(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPVOID lpProgress, ULONG ulFlags) PURE;
    STDMETHOD(CreateFolder)(ULONG ulFolderType, LPWSTR lpszFolderName, LPWSTR lpszFolderComment, LPCIID lpInterface,
                            ULONG ulFlags, LPMAPIFOLDER* lppFolder) PURE;
    // DEL_MESSAGES and DEL_FOLDERS allow deleting a folder that is not empty.
    STDMETHOD(DeleteFolder)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam, LPVOID lpProgress,
                            ULONG ulFlags) PURE;

protected:
    ~IMAPIFolder() = default;
};

struct IMessage : IMAPIProp {
    STDMETHOD(GetAttachmentTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
    STDMETHOD(OpenAttach)(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) PURE;
    STDMETHOD(CreateAttach)(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) PURE;
    STDMETHOD(DeleteAttach)(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPVOID lpProgress, ULONG ulFlags) PURE;
    STDMETHOD(GetRecipientTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
    // Flags 0 replaces every recipient; MODRECIP_ADD adds; MODRECIP_MODIFY
    // and MODRECIP_REMOVE name their recipients by PR_ROWID.
    STDMETHOD(ModifyRecipients)(ULONG ulFlags, LPADRLIST lpMods) PURE;

protected:
    ~IMessage() = default;
};

struct IAttach : IMAPIProp {
protected:
    ~IAttach() = default;
};

struct IMsgStore : IMAPIProp {
    // A null entry identifier advises on the whole store; otherwise on the
    // object and on what its children do.
    STDMETHOD(Advise)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                      ULONG* lpulConnection) PURE;
    STDMETHOD(Unadvise)(ULONG ulConnection) PURE;
    STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                               ULONG ulFlags, ULONG* lpulResult) PURE;
    STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                         IUnknown** lppUnk) PURE;

protected:
    ~IMsgStore() = default;
};

struct IMAPISession : IUnknown {
    // Rows: every message store of the device, with PR_ENTRYID,
    // PR_DISPLAY_NAME_W, PR_CE_TRANSPORT_NAME and PR_OBJECT_TYPE.
    STDMETHOD(GetMsgStoresTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
    STDMETHOD(OpenMsgStore)(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                            ULONG ulFlags, LPMDB* lppMDB) PURE;
    // Opens a store, folder or message of any store of the device.
    STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                         IUnknown** lppUnk) PURE;
    STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                               ULONG ulFlags, ULONG* lpulResult) PURE;
    // A null entry identifier advises on every store of the device.
    STDMETHOD(Advise)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                      ULONG* lpulConnection) PURE;
    STDMETHOD(Unadvise)(ULONG ulConnection) PURE;
    STDMETHOD(Logoff)(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) PURE;

protected:
    ~IMAPISession() = default;
};

extern "C" {
QB_API extern const IID IID_IMAPIProp;
QB_API extern const IID IID_IMAPIContainer;
QB_API extern const IID IID_IMAPIFolder;
QB_API extern const IID IID_IMessage;
QB_API extern const IID IID_IAttachment;
QB_API extern const IID IID_IMsgStore;
QB_API extern const IID IID_IMAPISession;
QB_API extern const IID IID_IMAPITable;
QB_API extern const IID IID_IMAPIAdviseSink;

// Initialisation is counted per device: each MAPIInitialize needs one
// MAPIUninitialize. MAPILogonEx answers MAPI_E_NOT_INITIALIZED before it.
QB_API HRESULT MAPIInitialize(LPVOID lpMapiInit);
QB_API void MAPIUninitialize();
QB_API HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPWSTR lpszProfileName, LPWSTR lpszPassword, ULONG flFlags,
                           LPMAPISESSION* lppSession);

// MAPI memory: a buffer and the blocks allocated "more" onto it are freed
// together by MAPIFreeBuffer of the buffer.
QB_API SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
QB_API SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
QB_API ULONG MAPIFreeBuffer(LPVOID lpBuffer);
// Frees each row's values and the row set.
QB_API void FreeProws(LPSRowSet lpRows);
}
