// The automation interfaces of the calendar object model, as the type
// library DayvexLib describes them (DayvexLib.tld): three dual interfaces,
// their DISPIDs, the coclasses and the item types.
#pragma once

#include <win/windows.h>

// {D2BEA55D-1B94-4217-8B5B-9699BF0C3C93}
inline constexpr GUID LIBID_DayvexLib = {0xD2BEA55D, 0x1B94, 0x4217, {0x8B, 0x5B, 0x96, 0x99, 0xBF, 0x0C, 0x3C, 0x93}};
// Version and locale under which UnregisterServer removes the type library. They have to change
// together with DayvexLib.tld, or the removal looks for a different entry.
inline constexpr WORD DAYVEXLIB_MAJOR = 1;
inline constexpr WORD DAYVEXLIB_MINOR = 0;
inline constexpr LCID DAYVEXLIB_LCID = 0x409;
// {6BC690F4-765B-4448-A509-1F6C925DEE9A}
inline constexpr IID IID_IDayvexManager = {0x6BC690F4, 0x765B, 0x4448, {0xA5, 0x09, 0x1F, 0x6C, 0x92, 0x5D, 0xEE, 0x9A}};
// {0B0FBB94-26F0-42F4-BD71-2026D9337898}
inline constexpr IID IID_IDayvexCollection = {0x0B0FBB94, 0x26F0, 0x42F4, {0xBD, 0x71, 0x20, 0x26, 0xD9, 0x33, 0x78, 0x98}};
// {E175202E-C606-47F3-9889-AD305D94D768}
inline constexpr IID IID_IDayvexItem = {0xE175202E, 0xC606, 0x47F3, {0x98, 0x89, 0xAD, 0x30, 0x5D, 0x94, 0xD7, 0x68}};
// {7A2CC033-9C06-4C8F-9C53-41DFF53BA978}
inline constexpr CLSID CLSID_DayvexManager = {0x7A2CC033, 0x9C06, 0x4C8F, {0x9C, 0x53, 0x41, 0xDF, 0xF5, 0x3B, 0xA9, 0x78}};
// {5FD6859D-C633-40E7-9C5B-CBFA07132B16}
inline constexpr CLSID CLSID_DayvexCollection = {0x5FD6859D, 0xC633, 0x40E7, {0x9C, 0x5B, 0xCB, 0xFA, 0x07, 0x13, 0x2B, 0x16}};
// {F5DA770E-E81B-4F8D-B259-AC35C6A1F36A}
inline constexpr CLSID CLSID_DayvexItem = {0xF5DA770E, 0xE81B, 0x4F8D, {0xB2, 0x59, 0xAC, 0x35, 0xC6, 0xA1, 0xF3, 0x6A}};
// The server's AppID {B967B689-8C56-4C42-87DF-6D9042622B5B}, as text for the
// registry scripts.
inline constexpr const WCHAR* APPID_DayvexText = u"{B967B689-8C56-4C42-87DF-6D9042622B5B}";

// DISPIDs.
enum : DISPID {
    // Numbers are scoped to their interface, so 1 is Initialize on the manager, GetCurrent on a
    // collection and GetProperty on an item. Late-bound clients may keep these values, so an
    // existing one must not be renumbered; the manager's list goes from 2 to 5.
    DISPID_DAYVEXMANAGER_INITIALIZE = 1,
    DISPID_DAYVEXMANAGER_GETCOLLECTION = 2,
    DISPID_DAYVEXMANAGER_OPEN = 5,
    DISPID_DAYVEXMANAGER_NEW = 6,
    DISPID_DAYVEXMANAGER_COMMITCHANGES = 7,
    DISPID_DAYVEXMANAGER_MODIFIED = 8,
    DISPID_DAYVEXMANAGER_FILENAME = 9,
    DISPID_DAYVEXCOLLECTION_GETCURRENT = 1,
    DISPID_DAYVEXCOLLECTION_NEXT = 2,
    DISPID_DAYVEXCOLLECTION_RESET = 3,
    DISPID_DAYVEXCOLLECTION_REMOVEALL = 4,
    DISPID_DAYVEXCOLLECTION_GETCOUNT = 5,
    DISPID_DAYVEXITEM_GETPROPERTY = 1,
    DISPID_DAYVEXITEM_PUTPROPERTY = 2,
    DISPID_DAYVEXITEM_DELETE = 3,
    DISPID_DAYVEXITEM_SAVE = 4,
};

// Item types: the value of "X-CV-OBJTYPE" and the argument of New.
enum : LONG {
    // These values are written into calendar files as well as passed to New, so changing one would
    // alter the meaning of files already saved.
    DAYVEX_ITEM_APPOINTMENT = 1,
    DAYVEX_ITEM_ATTENDEE = 2,
    DAYVEX_ITEM_TASK = 3,
    DAYVEX_ITEM_PATTERN = 203,
    DAYVEX_ITEM_EXCEPTION = 204,
    DAYVEX_ITEM_TIMEZONE = 205,
};

// Next's answer when it moved past the last element.
#define DAYVEX_E_NO_MORE_ITEMS HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)

// Declared ahead because the manager's methods hand out pointers to both.
struct IDayvexCollection;
struct IDayvexItem;

// The order of declaration is the binary contract. IUnknown and IDispatch fill vtable slots 0 to
// 6, so Initialize is slot 7 and get_FileName slot 13; inserting or moving a method breaks clients
// that call through the vtable.
struct IDayvexManager : IDispatch {
    STDMETHOD(Initialize)(BSTR lpszDayvex) PURE;
    STDMETHOD(GetCollection)(IDayvexCollection** ppCollection) PURE;
    STDMETHOD(Open)(BSTR itemID, IDayvexItem** ppItem) PURE;
    STDMETHOD(New)(LONG itemType, IDayvexItem** ppItem) PURE;
    STDMETHOD(CommitChanges)(VARIANT_BOOL bForceSave) PURE;
    STDMETHOD(get_Modified)(VARIANT_BOOL* pVal) PURE;
    STDMETHOD(get_FileName)(BSTR* pVal) PURE;

protected:
    // Protected and not virtual: clients cannot delete through the interface and must use Release,
    // and no destructor entry disturbs the vtable layout.
    ~IDayvexManager() = default;
};

struct IDayvexCollection : IDispatch {
    STDMETHOD(GetCurrent)(IDayvexItem** ppItem) PURE;
    // The end is reported as a failure code, 0x80070103, so a loop can stop on FAILED but must
    // compare the code to tell the end from a real error.
    STDMETHOD(Next)() PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(RemoveAll)() PURE;
    STDMETHOD(GetCount)(LONG* lpCount) PURE;

protected:
    ~IDayvexCollection() = default;
};

struct IDayvexItem : IDispatch {
    // Properties are addressed by name and travel as VARIANT, so one pair of methods serves all
    // item types.
    STDMETHOD(GetProperty)(BSTR propName, VARIANT* ppropValue) PURE;
    STDMETHOD(PutProperty)(BSTR propName, VARIANT propValue) PURE;
    STDMETHOD(Delete)() PURE;
    STDMETHOD(Save)() PURE;

protected:
    ~IDayvexItem() = default;
};
