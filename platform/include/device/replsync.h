// The device synchronization manager's provider interface: the records its
// exported provider functions receive (object-type information, object
// notifications, object lists), the device form of one object's transfer
// (REPLSETUP) and the object handler a provider hands out. The request
// record of SyncData and the result codes are in <win/syncdata.h>, which
// the desktop side shares; device code defines QB_DEVICE_SIDE before it so
// that SDREQUEST is the UTF-16 form.
//
// Providers check cbStruct against sizeof of these structures; the sizes on
// the original 32-bit platform are given beside each (OBJTYPEINFO 384,
// OBJNOTIFY 780, SDREQUEST 216).
//
// The desktop manager's REPLSETUP and IReplObjHandler (desktop/replstore.h)
// have the same names and other members. The device forms live in an inline
// namespace: device code names them as usual, and a program that holds both
// ends (the harness) keeps them apart as long as no one source file includes
// both headers.
#pragma once

#include <device/cedb.h>
#include <win/com.h>
#include <win/syncdata.h>
#include <win/types.h>

#define MAX_OBJTYPE_NAME 100

inline namespace qb_device_sync {

// ---- Object-type information (GetObjTypeInfo) ---------------------------------
// 32-bit size 384.
struct OBJTYPEINFO {
    UINT cbStruct;                        // set by the caller
    WCHAR szObjType[MAX_OBJTYPE_NAME];    // set by the caller
    UINT uFlags;                          // set by the caller
    WCHAR szName[80];                     // the store's name (the change-database volume)
    UINT cObjects;                        // objects of the type
    UINT cbAllObj;                        // their size in bytes
    FILETIME ftLastModified;
};
using POBJTYPEINFO = OBJTYPEINFO*;

// ---- Object notifications (ObjectNotify) --------------------------------------
#define ONF_FILE 0x00000001u
#define ONF_DIRECTORY 0x00000002u
#define ONF_DATABASE 0x00000004u
#define ONF_RECORD 0x00000008u
#define ONF_CHANGED 0x00000010u
#define ONF_DELETED 0x00000020u
#define ONF_CLEAR_CHANGE 0x00000040u
#define ONF_CALL_BACK 0x00000080u
#define ONF_CALLING_BACK 0x00000100u

// 32-bit size 780.
struct OBJNOTIFY {
    UINT cbStruct;
    WCHAR szObjType[MAX_OBJTYPE_NAME];
    UINT uFlags;        // ONF_*
    UINT uPartnerBit;   // 1 or 2
    CEOID oidObject;    // the object that changed (a record of a change database)
    CEOIDINFO oidInfo;  // its object information (wObjType OBJTYPE_RECORD, infRecord.oidParent)
    UINT cOidChg;       // out: how many of poid changed
    UINT cOidDel;       // out: how many of poid were deleted
    UINT* poid;         // out: the provider's identifiers for the object
    LPBYTE lpbVolumeID; // the volume of oidObject
    UINT cbVolumeID;
};
using POBJNOTIFY = OBJNOTIFY*;

// ---- Object lists (FindObjects) -----------------------------------------------
#define FO_MORE_VOLUME 0x00000001u
#define FO_DONE_ONE_VOL 0x00000002u  // the manager hands poid back to be freed

struct FINDOBJINFO {
    UINT uFlags;
    WCHAR szObjType[MAX_OBJTYPE_NAME];
    UINT* poid;           // out: cUnChg unchanged identifiers, then cChg changed ones (LocalAlloc)
    UINT cUnChg;
    UINT cChg;
    LPBYTE lpbVolumeID;   // out
    UINT cbVolumeID;
    LPVOID lpvUser;       // the provider's own, kept between calls of one enumeration
};
using PFINDOBJINFO = FINDOBJINFO*;

// ---- One object's transfer through an object handler --------------------------
#define RSF_CONFLICT_OBJECT 0x00000001u
#define RSF_NEW_OBJECT 0x00000002u
#define RSF_DUPLICATE_OBJECT 0x00000004u
#define RSF_CHECK_DUPLICATES 0x00000008u

struct IReplNotify;

struct REPLSETUP {
    UINT cbStruct;
    BOOL fRead;                          // TRUE: the provider produces packets (GetPacket)
    DWORD dwFlags;                       // RSF_*
    HRESULT hr;
    WCHAR szObjType[MAX_OBJTYPE_NAME];
    IReplNotify* pNotify;                // not used on the device
    CEOID oid;                           // the object read, written or deleted (0: a new object)
    CEOID oidNew;                        // out: the identifier of a new or replaced object
};
using PREPLSETUP = REPLSETUP*;

// Turns one object into packets and back (slots in the published order).
struct IReplObjHandler : IUnknown {
    STDMETHOD(Setup)(PREPLSETUP pSetup) PURE;
    STDMETHOD(Reset)(PREPLSETUP pSetup) PURE;
    STDMETHOD(GetPacket)(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) PURE;
    STDMETHOD(SetPacket)(LPBYTE lpbData, DWORD cbData) PURE;
    STDMETHOD(DeleteObj)(PREPLSETUP pSetup) PURE;

protected:
    ~IReplObjHandler() = default;
};

}  // inline namespace qb_device_sync

// ---- The provider's exports, as the device manager finds them ------------------
using PFN_INITOBJTYPE = BOOL (*)(LPWSTR lpszObjType, IReplObjHandler** ppObjHandler, UINT uPartnerBit);
using PFN_OBJECTNOTIFY = BOOL (*)(POBJNOTIFY pNotify);
using PFN_GETOBJTYPEINFO = BOOL (*)(POBJTYPEINFO pInfo);
using PFN_FINDOBJECTS = HRESULT (*)(PFINDOBJINFO pInfo);
using PFN_REPORTSTATUS = BOOL (*)(LPWSTR lpszObjType, UINT uCode, UINT uParam);
using PFN_SYNCDATA = HRESULT (*)(SDREQUESTW* pRequest);
