// Fonts, stock objects, icons and cursors as handles (nothing is drawn).
#include "window/engine.h"

#include <qb/faults.h>
#include <qb/icons.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/window.h>
#include <win/base.h>
#include <win/module.h>
#include <win/strings.h>

#include <cstring>
#include <map>

namespace qb::wnd {

namespace {

// Hands out font, stock object, icon and cursor handles that are plain numbers standing for data,
// with no pixels behind them. Fonts live in one table under one mutex: creation adds a LOGFONTW,
// GetObjectW copies it out and DeleteObject removes it. Stock objects and system cursors need no
// entry, since their handles are a fixed base plus an index or id. An icon load is first turned
// into a source text naming the module and the resource; LoadIconW and LR_SHARED loads then look
// that text up in a cache before making a handle. The 8-bit font calls convert and go through the
// wide ones.
struct GdiTable {
    std::mutex m;
    std::map<uintptr_t, LOGFONTW> fonts;
    uintptr_t next = 0x4F0010;
    std::map<std::u16string, HICON> sharedIcons;
};

GdiTable& Gdi() {
    static GdiTable* t = new GdiTable;  // handles outlive static destruction order
    return *t;
}

constexpr uintptr_t kStockBase = 0x5F0000;
constexpr uintptr_t kCursorBase = 0x6C0000;

// Half-open range over the 20 stock indexes, so the last handle that counts is 0x5F0013.
// GetObjectW and DeleteObject test this before they look in the font table.
bool IsStock(HGDIOBJ h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    return v >= kStockBase && v < kStockBase + 20;
}

LOGFONTW StockFont(int index) {
    LOGFONTW lf{};
    std::u16string face;
    switch (index) {
    case SYSTEM_FONT:
        lf.lfHeight = 16;
        lf.lfWeight = FW_BOLD;
        face = u"System";
        break;
    case DEVICE_DEFAULT_FONT:
        lf.lfHeight = 16;
        lf.lfWeight = FW_NORMAL;
        face = u"System";
        break;
    default:
        // A negative height asks for the character height, a positive one for the cell height that
        // includes internal leading.
        lf.lfHeight = -11;
        lf.lfWeight = FW_NORMAL;
        face = u"Shell Dlg";
        break;
    }
    // The names are far shorter than LF_FACESIZE, and the zeroed struct supplies the terminator.
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    return lf;
}

bool IsStockFontIndex(int index) {
    return index == SYSTEM_FONT || index == DEVICE_DEFAULT_FONT || index == DEFAULT_GUI_FONT ||
           index == ANSI_VAR_FONT || index == 10 || index == 11 || index == 16;
}

// The text a resource name stands for in an icon's source: "#101" or the name.
std::u16string NameText(LPCWSTR name) {
    // An integer resource is an id stored in the pointer itself, so it must be turned into digits
    // and never read as a string: id 101 gives "#101".
    if (IS_INTRESOURCE(name))
        return u"#" + qb::ToUtf16(std::to_string(static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name))));
    return std::u16string(qb::WView(name));
}

std::u16string ModuleName(HINSTANCE instance) {
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    return std::u16string(path, n);
}

// Finds the icon's source text, or sets the error and answers false.
bool IconSourceOf(HINSTANCE instance, LPCWSTR name, std::u16string* source) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Without a module only the system icon ids 32512 to 32517 are known. Id 32512 gives the
    // source "stock#32512".
    if (!instance) {
        auto id = reinterpret_cast<ULONG_PTR>(name);
        if (!IS_INTRESOURCE(name) || id < 32512 || id > 32517) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return false;
        }
        *source = u"stock" + NameText(name);
        return true;
    }
    // The resource is looked up just to prove it exists; the handle is not kept. A failure here
    // leaves whatever error FindResourceW set.
    if (!FindResourceW(instance, name, RT_GROUP_ICON) && !FindResourceW(instance, name, RT_ICON)) return false;
    *source = ModuleName(instance) + NameText(name);
    return true;
}

// Gives the same handle for the same source as long as that icon lives. If DestroyIcon has freed
// it, the cached handle is stale, so a new icon is made and replaces the entry. The font table's
// mutex is held while the icon table's is taken, so icon code must not call back into this table
// under its own lock.
HICON SharedIcon(const std::u16string& source) {
    std::lock_guard<std::mutex> lock(Gdi().m);
    auto it = Gdi().sharedIcons.find(source);
    if (it != Gdi().sharedIcons.end() && qb::IconIsLive(it->second)) return it->second;
    HICON icon = qb::CreateIconHandle(source);
    Gdi().sharedIcons[source] = icon;
    return icon;
}

}  // namespace

}  // namespace qb::wnd

using namespace qb::wnd;

namespace qb {
size_t LiveFontCount() {
    std::lock_guard<std::mutex> lock(Gdi().m);
    return Gdi().fonts.size();
}
}  // namespace qb

extern "C" {

HFONT CreateFontIndirectW(const LOGFONTW* lf) {
    // An injected failure is tested before the argument, so it sets no error here. It reaches
    // CreateFontIndirectA too, which ends in this call.
    if (qb::Injected("CreateFontIndirect")) return nullptr;
    if (!lf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(Gdi().m);
    uintptr_t h = Gdi().next;
    Gdi().next += 4;
    LOGFONTW copy = *lf;
    // The caller's face name may fill the whole array; forcing the last unit to zero lets
    // GetObjectA read the stored copy as a terminated string.
    copy.lfFaceName[LF_FACESIZE - 1] = 0;
    Gdi().fonts[h] = copy;
    return reinterpret_cast<HFONT>(h);
}

HFONT CreateFontIndirectA(const LOGFONTA* lf) {
    if (!lf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LOGFONTW w{};
    // The two structs have the same layout up to the face name, so the numeric fields can be
    // copied as one block.
    std::memcpy(&w, lf, offsetof(LOGFONTA, lfFaceName));
    // strnlen stops at the array's end when the name has no terminator. After conversion at most
    // LF_FACESIZE - 1 units are kept, so the zeroed last unit still ends the string.
    std::string face(lf->lfFaceName, strnlen(lf->lfFaceName, LF_FACESIZE));
    std::u16string wide = qb::AnsiToWide(face, qb::Current().AnsiCodePage());
    wide.resize(std::min<size_t>(wide.size(), LF_FACESIZE - 1));
    std::copy(wide.begin(), wide.end(), w.lfFaceName);
    return CreateFontIndirectW(&w);
}

int GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
    LOGFONTW lf{};
    if (IsStock(object)) {
        int index = static_cast<int>(reinterpret_cast<uintptr_t>(object) - kStockBase);
        // Stock objects that are not fonts, such as brushes and pens, answer 0 without setting an
        // error.
        if (!IsStockFontIndex(index)) return 0;
        lf = StockFont(index);
    } else {
        std::lock_guard<std::mutex> lock(Gdi().m);
        auto it = Gdi().fonts.find(reinterpret_cast<uintptr_t>(object));
        if (it == Gdi().fonts.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        lf = it->second;
    }
    // A null buffer asks for the size needed, but only after the handle has proved to be a font.
    if (!buffer) return static_cast<int>(sizeof(LOGFONTW));
    if (size < static_cast<int>(sizeof(LOGFONTW))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, &lf, sizeof(lf));
    return static_cast<int>(sizeof(LOGFONTW));
}

int GetObjectA(HGDIOBJ object, int size, LPVOID buffer) {
    LOGFONTW w{};
    // Always fetches into a full local struct, so the handle is checked before the caller's buffer
    // or size is looked at.
    if (!GetObjectW(object, sizeof(w), &w)) return 0;
    if (!buffer) return static_cast<int>(sizeof(LOGFONTA));
    if (size < static_cast<int>(sizeof(LOGFONTA))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    LOGFONTA a{};
    std::memcpy(&a, &w, offsetof(LOGFONTW, lfFaceName));
    std::string face = qb::WideToAnsi(qb::WView(w.lfFaceName), qb::Current().AnsiCodePage());
    face.resize(std::min<size_t>(face.size(), LF_FACESIZE - 1));
    std::copy(face.begin(), face.end(), a.lfFaceName);
    std::memcpy(buffer, &a, sizeof(a));
    return static_cast<int>(sizeof(LOGFONTA));
}

BOOL DeleteObject(HGDIOBJ object) {
    // Deleting a stock object succeeds and changes nothing, so its handle stays usable.
    if (IsStock(object)) return TRUE;
    std::lock_guard<std::mutex> lock(Gdi().m);
    return Gdi().fonts.erase(reinterpret_cast<uintptr_t>(object)) ? TRUE : FALSE;
}

HGDIOBJ GetStockObject(int index) {
    // Index 9 is a gap in the stock numbering and gives null, like an index out of range.
    if (index < 0 || index >= 20 || index == 9) return nullptr;
    return reinterpret_cast<HGDIOBJ>(kStockBase + static_cast<uintptr_t>(index));
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    std::u16string source;
    if (!IconSourceOf(instance, name, &source)) return nullptr;
    return SharedIcon(source);
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
    // Files are refused before the type is looked at, because name would then be a path and not a
    // resource.
    if (flags & LR_LOADFROMFILE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (type == IMAGE_CURSOR) return LoadCursorW(instance, name);
    if (type != IMAGE_ICON) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::u16string source;
    if (!IconSourceOf(instance, name, &source)) return nullptr;
    // A shared load ignores the requested size, so it yields the same handle as LoadIconW for that
    // resource.
    if (flags & LR_SHARED) return SharedIcon(source);
    // The size becomes part of the source text: 32 by 32 appends "@32x32". With both at 0 or below
    // nothing is added.
    if (cx > 0 || cy > 0) source += u"@" + qb::ToUtf16(std::to_string(cx)) + u"x" + qb::ToUtf16(std::to_string(cy));
    return qb::CreateIconHandle(source);
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    if (!instance) {
        auto id = reinterpret_cast<ULONG_PTR>(name);
        if (!IS_INTRESOURCE(name) || id < 32512 || id > 32650) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        // A system cursor is its id plus the base, so repeated loads give equal handles: 32512
        // gives 0x6C7F00.
        return reinterpret_cast<HCURSOR>(kCursorBase + id);
    }
    HRSRC res = FindResourceW(instance, name, MAKEINTRESOURCEW(12));
    if (!res) return nullptr;
    // The resource handle itself serves as the cursor handle, so nothing is allocated that would
    // need freeing.
    return reinterpret_cast<HCURSOR>(res);
}

// The cursor is kept per thread in its queue, so this neither sees nor changes another thread's
// cursor.
HCURSOR SetCursor(HCURSOR cursor) {
    ThreadQueue& q = MyQueue();
    HCURSOR old = q.cursor;
    q.cursor = cursor;
    return old;
}

HCURSOR GetCursor() { return MyQueue().cursor; }

}  // extern "C"
