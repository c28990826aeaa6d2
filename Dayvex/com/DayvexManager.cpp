#include "DayvexManager.h"

#include "ComGuard.h"
#include "DayvexCollection.h"
#include "DayvexItem.h"
#include "DayvexModule.h"
#include "IcsReader.h"
#include "IcsWriter.h"
#include "TimeZones.h"

#include <AutoHandle.h>
#include <win/xml.h>

#include <string>
#include <vector>

namespace {

using CAutoFileHandle = CAutoHandleT<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE

// The XML DOM document class and interface the settings check asks for.
// {F6D90F11-9C73-11D3-B32E-00C04F990BB4}
constexpr CLSID kClsidDomDocument = {0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};
// {2933BF95-7B36-11D2-B20E-00C04F983E60}
constexpr IID kIidDomDocument2 = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

HRESULT LastErrorOr(HRESULT fallback) {
    DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : fallback;
}

// An XPath expression whose value is the given text. XPath literals cannot
// escape their own quote, so a text holding '"' is built with concat() from
// pieces that each fit in one kind of quotes: no text can end the literal.
std::u16string XPathLiteral(std::u16string_view text) {
    if (text.find(u'"') == std::u16string_view::npos) return u"\"" + std::u16string(text) + u"\"";
    std::u16string expr = u"concat(";
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t quote = text.find(u'"', start);
        std::u16string_view piece = text.substr(start, quote == std::u16string_view::npos ? text.npos : quote - start);
        if (!piece.empty()) {
            if (!first) expr += u",";
            expr += u"\"" + std::u16string(piece) + u"\"";
            first = false;
        }
        if (quote == std::u16string_view::npos) break;
        if (!first) expr += u",";
        expr += u"'\"'";
        first = false;
        start = quote + 1;
    }
    return expr + u")";
}

// The temporaries of a commit lie beside the file they replace, named
// "dvx" + 8 hex digits of that file's name + "-" + 4 hex digits + ".tmp":
// the digits of the name keep the calendars of one folder from touching each
// other's; nothing else is ever named so.
std::u16string TempPrefix(std::u16string_view fileName) {
    std::uint32_t h = 2166136261u;
    for (char16_t c : fileName) {
        char16_t u = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;  // file names ignore case
        h = (h ^ (u & 0xFF)) * 16777619u;
        h = (h ^ (u >> 8)) * 16777619u;
    }
    static const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string prefix = u"dvx";
    for (int i = 7; i >= 0; --i) prefix.push_back(hex[(h >> (4 * i)) & 0xF]);
    prefix.push_back(u'-');
    return prefix;
}

bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }

// "folder\" and the file name of a full path.
void SplitPath(std::u16string_view path, std::u16string* folder, std::u16string* name) {
    size_t slash = path.find_last_of(u"\\/");
    *folder = std::u16string(path.substr(0, slash == std::u16string_view::npos ? 0 : slash + 1));
    *name = std::u16string(path.substr(slash == std::u16string_view::npos ? 0 : slash + 1));
}

// A commit killed before its rename leaves its temporary behind: the next
// load or commit removes what this naming made for this file, and only that
// (a temporary another commit still writes is open and stays).
void RemoveStaleTemporaries(std::u16string_view target) {
    std::u16string folder, name;
    SplitPath(target, &folder, &name);
    const std::u16string prefix = TempPrefix(name);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + prefix + u"????.tmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::u16string_view n(found.cFileName);
        bool ours = n.size() == prefix.size() + 8 && n.substr(0, prefix.size()) == prefix &&
                    n.substr(prefix.size() + 4) == u".tmp";
        for (size_t i = 0; ours && i < 4; ++i) ours = IsHex(n[prefix.size() + i]);
        if (ours && !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

// A new temporary for target, open for writing and shared with nobody.
HRESULT CreateTemporary(std::u16string_view target, std::u16string& path, HANDLE* file) {
    std::u16string folder, name;
    SplitPath(target, &folder, &name);
    const std::u16string prefix = TempPrefix(name);
    static const char16_t hex[] = u"0123456789ABCDEF";
    const DWORD start = GetTickCount();
    for (DWORD i = 0; i < 0x10000; ++i) {
        DWORD n = (start + i) & 0xFFFF;
        path = folder + prefix;
        for (int k = 3; k >= 0; --k) path.push_back(hex[(n >> (4 * k)) & 0xF]);
        path += u".tmp";
        *file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (*file != INVALID_HANDLE_VALUE) return S_OK;
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return LastErrorOr(E_FAIL);
}

HRESULT ReadWholeFile(HANDLE file, std::vector<BYTE>& bytes) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return LastErrorOr(E_FAIL);
    // A calendar file is read whole into memory; anything beyond 2 GB is
    // no calendar this server can hold.
    if (size.QuadPart < 0 || size.QuadPart > 0x7FFFFFFF) return HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD read = 0;
        if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &read, nullptr))
            return LastErrorOr(E_FAIL);
        if (read == 0) break;  // the file shrank while it was read
        done += read;
    }
    bytes.resize(done);
    return S_OK;
}

}  // namespace

CDayvexManager::CDayvexManager() noexcept { g_DayvexModule.Lock(); }

CDayvexManager::~CDayvexManager() {
    OutputDebugStringW(u"FINALLL\r\n");
    g_DayvexModule.Unlock();
}

STDMETHODIMP CDayvexManager::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDayvexManager) {
        *ppv = static_cast<IDayvexManager*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CDayvexManager::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CDayvexManager::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

void CDayvexManager::CollectionBound() noexcept { InterlockedIncrement(&m_cLiveCollections); }
void CDayvexManager::CollectionReleased() noexcept { InterlockedDecrement(&m_cLiveCollections); }
LONG CDayvexManager::LiveCollections() noexcept { return InterlockedCompareExchange(&m_cLiveCollections, 0, 0); }

HRESULT CDayvexManager::GetFilePath(CBstr& path) const { return GetCalendarFilePath(m_name.View(), path); }

// ---- Initialize and loading ----------------------------------------------------

STDMETHODIMP CDayvexManager::Initialize(BSTR lpszDayvex) {
    return ComGuard([&]() -> HRESULT {
        // The name becomes a file name: only one plain path component will do.
        std::u16string_view name(lpszDayvex ? lpszDayvex : u"", lpszDayvex ? SysStringLen(lpszDayvex) : 0);
        if (!IsValidCalendarName(name)) return E_INVALIDARG;
        CBstr newName(name);
        m_data.SetDefaultHeader();
        m_name = std::move(newName);
        // A new calendar starts writable; the settings check decides anew.
        m_bReadOnly = false;
        CheckCalendarSettings();  // a calendar missing from the settings still loads
        return LoadCalendar();
    });
}

HRESULT CDayvexManager::LoadCalendar() {
    m_data.Clear();
    m_fileState = FileState::None;
    m_ftLastWrite = FILETIME{};
    CBstr path;
    HRESULT hr = GetFilePath(path);
    if (FAILED(hr)) return S_OK;
    std::u16string target;
    if (SUCCEEDED(GetCommitTarget(path, target))) RemoveStaleTemporaries(target);
    CAutoFileHandle file(
        CreateFileW(path.Data(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        // A file that exists but cannot be opened must not be replaced by an
        // empty calendar later.
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) m_fileState = FileState::Unreadable;
        return S_OK;
    }
    GetFileTime(file.Get(), nullptr, nullptr, &m_ftLastWrite);
    std::vector<BYTE> bytes;
    if (FAILED(ReadWholeFile(file.Get(), bytes))) {
        m_fileState = FileState::Unreadable;
        return S_OK;
    }
    file.Reset();
    if (bytes.empty()) {
        // An empty file holds nothing that a commit could lose.
        m_fileState = FileState::None;
        return S_OK;
    }
    hr = ReadCalendar(bytes.data(), bytes.size(), m_data);
    if (hr == S_OK) {
        m_fileState = FileState::Calendar;
        return S_OK;
    }
    // Not a calendar, or it could not be read whole: the model stays empty
    // and the file is never overwritten.
    m_data.Clear();
    m_fileState = FileState::Unreadable;
    return hr == E_OUTOFMEMORY ? E_OUTOFMEMORY : S_OK;
}

HRESULT CDayvexManager::CheckCalendarSettings() {
    // The VCalendar whose Name holds the name in single quotes; the name only
    // ever stands inside a literal.
    std::u16string quoted = u"'" + std::u16string(m_name.View()) + u"'";
    CBstr query;
    if (!FormatString(query, u"//VCalendar[Name=%s]", XPathLiteral(quoted).c_str())) return E_INVALIDARG;
    IXMLDOMDocument2* doc = nullptr;
    HRESULT hr = CoCreateInstance(kClsidDomDocument, nullptr, CLSCTX_ALL, kIidDomDocument2, reinterpret_cast<void**>(&doc));
    if (FAILED(hr)) return hr;
    struct Releaser {
        IUnknown* p;
        ~Releaser() {
            if (p) p->Release();
        }
    } docHolder{doc};

    WCHAR settings[MAX_PATH];
    if (!SHGetSpecialFolderPathW(nullptr, settings, CSIDL_LOCAL_APPDATA, FALSE) ||
        !PathAppendW(settings, u"Microsoft\\Windows Calendar\\Calendars\\Settings.xml"))
        return E_FAIL;
    doc->put_async(VARIANT_FALSE);
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocString(settings);
    if (!source.bstrVal) return E_OUTOFMEMORY;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = doc->load(source, &loaded);
    VariantClear(&source);
    if (hr != S_OK) return hr;  // S_FALSE: missing or not well-formed, no failure

    IXMLDOMNode* calendar = nullptr;
    hr = doc->selectSingleNode(const_cast<BSTR>(query.Data()), &calendar);
    if (hr != S_OK || !calendar) return E_INVALIDARG;
    Releaser calendarHolder{calendar};
    IXMLDOMNode* subscribe = nullptr;
    CBstr subscribeQuery(u"SubscribeURL");
    hr = calendar->selectSingleNode(const_cast<BSTR>(subscribeQuery.Data()), &subscribe);
    if (SUCCEEDED(hr) && subscribe) {
        m_bReadOnly = true;
        subscribe->Release();
    }
    return hr;
}

bool CDayvexManager::GetFileLastWrite(const CBstr& path, FILETIME* time) const {
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(path.Data(), GetFileExInfoStandard, &info)) return false;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *time = info.ftLastWriteTime;
        return true;
    }
    // A link reports its own time; the calendar's is its target's.
    CAutoFileHandle file(CreateFileW(path.Data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.IsValid() && GetFileTime(file.Get(), nullptr, nullptr, time);
}

HRESULT CDayvexManager::CheckFileChanged(bool* changed) {
    if (LiveCollections() != 0) return E_FAIL;
    if (changed) *changed = false;
    CBstr path;
    if (FAILED(GetFilePath(path))) return S_OK;
    FILETIME time;
    // A vanished file is not newer: the model in memory stays.
    if (!GetFileLastWrite(path, &time)) {
        WIN32_FILE_ATTRIBUTE_DATA info;
        bool isLink = GetFileAttributesExW(path.Data(), GetFileExInfoStandard, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        return isLink ? E_FAIL : S_OK;
    }
    if (CompareFileTime(&time, &m_ftLastWrite) <= 0) return S_OK;
    if (changed) *changed = true;
    HRESULT hr = LoadCalendar();
    m_ftLastWrite = time;
    return hr;
}

// ---- Commit --------------------------------------------------------------------

STDMETHODIMP CDayvexManager::CommitChanges(VARIANT_BOOL bForceSave) {
    return ComGuard([&]() -> HRESULT {
        if (FAILED(CheckCalendarSettings())) return E_FAIL;
        if (m_bReadOnly) {
            m_bModified = false;
            return S_FALSE;
        }
        if (!m_bModified && bForceSave == VARIANT_FALSE) return S_OK;
        HRESULT hr = WriteCalendarFile();
        if (FAILED(hr)) return hr;  // Modified stays set
        m_bModified = false;
        return S_OK;
    });
}

HRESULT CDayvexManager::GetCommitTarget(const CBstr& path, std::u16string& target) const {
    // When the calendar file is a link, the file replaced is its target.
    target.assign(path.View());
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(path.Data(), GetFileExInfoStandard, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return S_OK;
    CAutoFileHandle link(CreateFileW(path.Data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!link.IsValid()) return LastErrorOr(E_FAIL);
    WCHAR final[MAX_PATH];
    DWORD n = GetFinalPathNameByHandleW(link.Get(), final, MAX_PATH, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= MAX_PATH) return LastErrorOr(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    target.assign(final, n);
    if (target.rfind(u"\\\\?\\", 0) == 0) target.erase(0, 4);
    return S_OK;
}

HRESULT CDayvexManager::WriteCalendarFile() {
    // A file that could not be read as a calendar is never replaced.
    if (m_fileState == FileState::Unreadable) return E_FAIL;
    CBstr path;
    HRESULT hr = GetFilePath(path);
    if (FAILED(hr)) return hr;
    std::u16string target;
    hr = GetCommitTarget(path, target);
    if (FAILED(hr)) return hr;
    RemoveStaleTemporaries(target);

    // The new content goes to a temporary file beside the calendar, which then
    // replaces it in one rename: a failure leaves the old file whole.
    std::u16string temp;
    HANDLE created = INVALID_HANDLE_VALUE;
    hr = CreateTemporary(target, temp, &created);
    if (FAILED(hr)) return hr;
    // Declared before the handle: the file is closed before it is removed.
    struct TempRemover {
        const std::u16string& path;
        bool keep = false;
        ~TempRemover() {
            if (!keep) DeleteFileW(path.c_str());
        }
    } remover{temp};
    CAutoFileHandle file(created);

    // Written a block at a time as the text is made, every write checked.
    CContentWriter content;
    content.SetSink([&](const BYTE* data, size_t left) -> HRESULT {
        while (left > 0) {
            DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(file.Get(), data, chunk, &written, nullptr)) return LastErrorOr(E_FAIL);
            if (written == 0) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
            data += written;
            left -= written;
        }
        return S_OK;
    });
    hr = WriteCalendar(m_data, content);
    if (FAILED(hr)) return hr;
    if (!FlushFileBuffers(file.Get())) return LastErrorOr(E_FAIL);
    FILETIME written{};
    if (!GetFileTime(file.Get(), nullptr, nullptr, &written)) return LastErrorOr(E_FAIL);
    if (!file.CloseNow()) return LastErrorOr(E_FAIL);
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return LastErrorOr(E_FAIL);
    remover.keep = true;
    // The change check must not take the server's own write for a newer file.
    m_ftLastWrite = written;
    m_fileState = FileState::Calendar;
    return S_OK;
}

// ---- Properties and collections -------------------------------------------------

STDMETHODIMP CDayvexManager::get_Modified(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    return ComGuard([&]() -> HRESULT {
        bool reloaded = false;
        CheckFileChanged(&reloaded);
        *pVal = m_bModified || reloaded ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
}

STDMETHODIMP CDayvexManager::get_FileName(BSTR* pVal) {
    if (!pVal) return E_INVALIDARG;
    *pVal = nullptr;
    return ComGuard([&]() -> HRESULT {
        CBstr path;
        HRESULT hr = GetFilePath(path);
        if (FAILED(hr)) return hr;
        return path.CopyTo(pVal);
    });
}

STDMETHODIMP CDayvexManager::GetCollection(IDayvexCollection** ppCollection) {
    if (!ppCollection) return E_POINTER;
    *ppCollection = nullptr;
    return ComGuard([&]() -> HRESULT {
        CheckFileChanged(nullptr);
        return CDayvexCollection<CAppointment>::Create(this, &m_data.masters, nullptr, ppCollection);
    });
}

// ---- Item creation --------------------------------------------------------------

STDMETHODIMP CDayvexManager::New(LONG itemType, IDayvexItem** ppItem) {
    if (!ppItem) return E_POINTER;
    return ComGuard([&]() -> HRESULT {
        switch (itemType) {
            case DAYVEX_ITEM_APPOINTMENT:
            case DAYVEX_ITEM_TASK: {
                CAppointment appointment;
                appointment.isTask = itemType == DAYVEX_ITEM_TASK ? VARIANT_TRUE : VARIANT_FALSE;
                HRESULT hr = NewUid(appointment.uid);
                if (FAILED(hr)) return hr;
                return CDayvexItem<CAppointment>::Create(this, std::move(appointment), ppItem);
            }
            case DAYVEX_ITEM_ATTENDEE:
                return CDayvexItem<CAttendee>::Create(this, CAttendee(), ppItem);
            case DAYVEX_ITEM_PATTERN:
                return CDayvexItem<CRecurrencePattern>::Create(this, CRecurrencePattern(), ppItem);
            case DAYVEX_ITEM_EXCEPTION: {
                CAppException exception;
                exception.deleted = VARIANT_FALSE;
                HRESULT hr = NewUid(exception.uid);
                if (FAILED(hr)) return hr;
                return CDayvexItem<CAppException>::Create(this, std::move(exception), ppItem);
            }
            default:
                return E_INVALIDARG;
        }
    });
}

STDMETHODIMP CDayvexManager::Open(BSTR itemID, IDayvexItem** ppItem) {
    if (!ppItem) return E_POINTER;
    return ComGuard([&]() -> HRESULT {
        CheckFileChanged(nullptr);
        std::u16string_view id(itemID ? itemID : u"", itemID ? SysStringLen(itemID) : 0);
        if (StartsWithNoCase(id, u"TZID:")) {
            TIME_ZONE_INFORMATION tzi{};
            // An unknown zone still opens: all zeros, or the machine's zone.
            GetTimeZoneFromId(g_DayvexModule.Instance(), id.substr(5), &tzi);
            return CDayvexItem<TIME_ZONE_INFORMATION>::Create(this, tzi, ppItem);
        }
        const CAppointment* found = m_data.FindItemByUid(CBstr(id));
        if (!found) return E_INVALIDARG;
        return CDayvexItem<CAppointment>::Create(this, CAppointment(*found), ppItem);
    });
}
