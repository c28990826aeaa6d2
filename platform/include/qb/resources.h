// How a module carries resources on this platform. A shared object has no
// resource section, so each module that has resources defines one function,
//
//     QB_EXPORT const qb::ResourceTable* QbModuleResources();
//
// (the stand-in for the resource section; QB_DEFINE_RESOURCES below writes
// it). The platform's FindResource / LoadString / DialogBoxParam read the
// table of the module handle they are given, whether the module was loaded
// as code or as a data file.
#pragma once

#include <win/types.h>

namespace qb {

// A string-table entry: id and its UTF-16 text.
struct StringResource {
    UINT id;
    const char16_t* text;
};

// One resource of any type. type and name are either MAKEINTRESOURCEW(id) or
// a NUL-terminated UTF-16 name (compared case-insensitively).
struct Resource {
    const WCHAR* type;
    const WCHAR* name;
    const void* data;
    DWORD size;
};

// Dialog templates are kept as data the dialog engine reads directly (not
// the packed binary template of the original platform). Coordinates are in
// dialog units.
struct DialogItemTemplate {
    const char16_t* className;  // L"BUTTON", L"STATIC", L"EDIT", L"COMBOBOX", L"LISTBOX", a registered class, ...
    const char16_t* text;       // may be NULL
    WORD id;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
};

struct DialogTemplate {
    const char16_t* caption;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    const char16_t* fontName;
    WORD pointSize;
    const DialogItemTemplate* items;
    UINT itemCount;
};

struct MenuItemTemplate {
    const char16_t* text;  // NULL for a separator
    UINT id;               // 0 for a pop-up
    UINT flags;            // MF_* flags
    const MenuItemTemplate* popup;  // the items of a pop-up
    UINT popupCount;
};

struct MenuTemplate {
    const MenuItemTemplate* items;
    UINT itemCount;
};

struct ResourceTable {
    const StringResource* strings;
    UINT stringCount;
    const Resource* resources;
    UINT resourceCount;
};

}  // namespace qb

// Standard resource types (MAKEINTRESOURCE values).
#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)

#define QB_DEFINE_RESOURCES(stringsArray, resourcesArray)                                         \
    QB_EXPORT const qb::ResourceTable* QbModuleResources() {                           \
        static const qb::ResourceTable table = {                                                  \
            stringsArray, static_cast<UINT>(sizeof(stringsArray) / sizeof((stringsArray)[0])),   \
            resourcesArray, static_cast<UINT>(sizeof(resourcesArray) / sizeof((resourcesArray)[0]))}; \
        return &table;                                                                            \
    }
