/*
 * Turns one local file into the files a registered converter makes of it, or answers the file's
 * own path when it goes unconverted. The partnership's settings are read first, then the source is
 * described in a record, a converter is found through the registry and created through COM, and it
 * is called again and again until it reports no more items. The site object passed along with each
 * call is asked afterwards which files the converter left. That list and the result list together
 * decide what is deleted before the answer is given.
 */
#include "ConvertFile.h"

#include "MailFileFilter.h"

#include <desktop/filefilter.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr WORD kNoMoreItems = 0x103;  // ERROR_NO_MORE_ITEMS

// The connected device's partnership key, which the caller closes.
HKEY PartnershipKey(IReplNotify* pNotify) {
    HKEY hKey = nullptr;
    if (!pNotify || FAILED(pNotify->QueryDevice(QDC_CON_DEVICE_KEY, reinterpret_cast<LPVOID*>(&hKey)))) return nullptr;
    return hKey;
}

// "EnableConversion" under "Filters": false only when it reads 0.
bool ConversionEnabled(HKEY hPartnership) {
    HKEY hFilters = nullptr;
    if (RegOpenKeyExA(hPartnership, "Filters", 0, KEY_READ, &hFilters) != ERROR_SUCCESS) return true;
    BYTE value[MAX_PATH] = {};
    DWORD cb = sizeof value;
    const LONG err = RegQueryValueExA(hFilters, "EnableConversion", nullptr, nullptr, value, &cb);
    RegCloseKey(hFilters);
    // A value that is missing, too long for the buffer or shorter than four bytes leaves
    // conversion on.
    if (err != ERROR_SUCCESS || cb < 4) return true;
    // Joining the four bytes with OR makes the test independent of byte order: 01 00 00 00 gives 1
    // and means on, and four zero bytes mean off.
    return (value[0] | value[1] | value[2] | value[3]) != 0;
}

// The converter registered for an extension and direction, and the
// extension its files get; NULL when nothing converts the file.
ICeFileFilter* FindConverter(HKEY hPartnership, const std::string& extension, UINT uDirection,
                             std::string* pNewExtension) {
    HKEY hKey = nullptr;
    // The extension still has its dot here, so "photo.bmp" is looked up under "Filters\.bmp".
    const std::string keyName = "Filters\\" + extension;
    if (extension.empty() || RegOpenKeyExA(hPartnership, keyName.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return nullptr;
    char szClsid[MAX_PATH] = {};
    // One byte is held back so that the zeroed buffer stays terminated even when the registry data
    // has no NUL of its own.
    DWORD cb = sizeof szClsid - 1;
    const LONG err = RegQueryValueExA(hKey, uDirection == CONVERT_TO_DEVICE ? "DefaultImport" : "DefaultExport",
                                      nullptr, nullptr, reinterpret_cast<BYTE*>(szClsid), &cb);
    RegCloseKey(hKey);
    if (err != ERROR_SUCCESS || lstrcmpiA(szClsid, "Binary Copy") == 0) return nullptr;

    OLECHAR wide[MAX_PATH] = {};
    MultiByteToWideChar(CP_ACP, 0, szClsid, -1, wide, MAX_PATH);
    CLSID clsid;
    if (FAILED(CLSIDFromString(wide, &clsid))) return nullptr;
    ICeFileFilter* pFilter = nullptr;
    // COM must be initialised on the calling thread; otherwise creation fails and the file is
    // treated as having no converter.
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ICeFileFilter,
                                reinterpret_cast<void**>(&pFilter))) ||
        !pFilter)
        return nullptr;

    const std::string classKey = std::string("CLSID\\") + szClsid + "\\PegasusFilter";
    char szNew[256] = {};
    DWORD cbNew = sizeof szNew - 1;
    HKEY hClass = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, classKey.c_str(), 0, KEY_READ, &hClass) == ERROR_SUCCESS) {
        if (RegQueryValueExA(hClass, "NewExtension", nullptr, nullptr, reinterpret_cast<BYTE*>(szNew), &cbNew) ==
                ERROR_SUCCESS &&
            szNew[0])
            *pNewExtension = szNew;
        RegCloseKey(hClass);
    }
    // Without a registered new extension the old one is kept, less its dot (".bmp" gives "bmp"),
    // because the caller adds the dot when it builds the destination. The check for an empty
    // extension above keeps substr(1) in range.
    if (pNewExtension->empty()) *pNewExtension = extension.substr(1);
    return pFilter;
}

// Text longer than 259 bytes is cut, and the zeroed last byte ends the string.
void CopyField(CHAR (&field)[MAX_PATH], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

}  // namespace

UINT ConvertFile(IReplNotify* pNotify, LPCSTR lpszPath, std::vector<std::string>& files, UINT uDirection) {
    files.clear();
    if (!lpszPath) return 0;
    HKEY hPartnership = PartnershipKey(pNotify);
    if (!hPartnership) return 0;
    const bool enabled = ConversionEnabled(hPartnership);
    RegCloseKey(hPartnership);
    if (!enabled) {
        // This answer comes before the file is opened, so with conversion off even a missing file
        // gives a count of 1.
        files.push_back(lpszPath);
        return 1;
    }

    CFF_SOURCEFILE source;
    std::memset(&source, 0, sizeof source);
    {
        // The handle serves just for the size and times and is closed before the converter runs.
        HANDLE hFile = CreateFileA(lpszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile == INVALID_HANDLE_VALUE) return 0;
        source.cbSize = GetFileSize(hFile, nullptr);
        GetFileTime(hFile, &source.ftCreated, nullptr, &source.ftModified);
        CloseHandle(hFile);
    }
    const std::string path = lpszPath;
    const size_t slash = path.find_last_of('\\');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = fileName.rfind('.');
    // The last dot splits the name: "a.tar.gz" gives stem "a.tar" and extension ".gz". A name
    // whose one dot comes first, such as ".profile", is all stem; its empty extension finds no
    // converter, so the file goes unconverted.
    const std::string stem = dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : fileName.substr(dot);
    CopyField(source.szFullpath, path);
    CopyField(source.szPath, folder);
    CopyField(source.szFilename, stem);
    CopyField(source.szExtension, extension.empty() ? extension : extension.substr(1));

    std::string newExtension;
    hPartnership = PartnershipKey(pNotify);
    ICeFileFilter* pFilter = hPartnership ? FindConverter(hPartnership, extension, uDirection, &newExtension) : nullptr;
    if (hPartnership) RegCloseKey(hPartnership);
    if (!pFilter) {
        files.push_back(path);
        return 1;
    }

    char szTemp[MAX_PATH] = {};
    const DWORD cchTemp = GetTempPathA(MAX_PATH, szTemp);
    std::string tempFolder = cchTemp > 0 && cchTemp < MAX_PATH ? std::string(szTemp) : std::string();
    if (!tempFolder.empty() && tempFolder.back() == '\\') tempFolder.pop_back();
    // With stem "photo" and new extension "2bp" this gives "photo.2bp" in the temporary folder.
    // The source's own path can result when the source already lies there and its extension does
    // not change.
    std::string destinationPath = tempFolder + "\\" + stem + (newExtension.empty() ? "" : "." + newExtension);
    // A converter never writes over the file it reads.
    if (IsSamePath(destinationPath, path)) destinationPath = DistinctPath(destinationPath);

    auto* pSite = new CMailFileFilter(lpszPath, destinationPath.c_str());
    // This reference is held until KeptFiles has been read below, whatever the converter does with
    // its own references.
    pSite->AddRef();
    CFF_CONVERTINFO info;
    std::memset(&info, 0, sizeof info);
    info.bImport = uDirection == CONVERT_TO_DEVICE;
    info.hwndParent = pNotify->GetWindow(0);
    info.bYesToAll = FALSE;
    info.pffs = pSite;

    const size_t destSlash = destinationPath.find_last_of('\\');
    const std::string destName = destinationPath.substr(destSlash + 1);
    const size_t destDot = destName.rfind('.');
    HRESULT hr = S_OK;
    CF_ERROR error = 0;
    bool finished = false;
    for (int conversion = 0;; ++conversion) {
        if (conversion >= static_cast<int>(MAIL_MAX_CONVERTED_FILES)) break;  // a converter that never ends fails
        // The record is filled afresh for each call, since the converter may change it and its
        // full path is read back afterwards.
        CFF_DESTINATIONFILE destination;
        std::memset(&destination, 0, sizeof destination);
        CopyField(destination.szFullpath, destinationPath);
        CopyField(destination.szPath, tempFolder);
        CopyField(destination.szFilename, destDot == std::string::npos ? destName : destName.substr(0, destDot));
        CopyField(destination.szExtension, newExtension);
        pSite->SetDestination(destinationPath.c_str());
        volatile BOOL cancel = FALSE;
        error = 0;
        hr = pFilter->NextConvertFile(conversion, &info, &source, &destination, &cancel, &error);
        const std::string opened = pSite->TakeOpenedDestination();
        if (hr != S_OK) {
            // Two forms count as a proper end: a result whose low 16 bits are 0x103, such as
            // 0x80070103, and E_FAIL with 0x103 in the error variable. Any other result than S_OK
            // is a failure and leaves finished false.
            finished = (hr & 0xFFFF) == kNoMoreItems || (hr == E_FAIL && error == kNoMoreItems);
            break;
        }
        // The file written is the one the site opened (it may have moved a
        // destination off the source), else the one the record names.
        std::string produced = opened.empty() ? std::string(destination.szFullpath) : opened;
        // Each call is offered the same destination, so a converter that writes it twice would
        // otherwise have it listed twice.
        if (std::find(files.begin(), files.end(), produced) == files.end()) files.push_back(produced);
    }

    // Whatever the converter left that the caller does not take goes: all of
    // it after a failure, the strays after a success. The source stays.
    std::vector<std::string> leftovers = pSite->KeptFiles();
    // Files known just from the destination record are added here. This must come before files is
    // cleared, or after a failure nothing would remember them.
    for (const std::string& f : files)
        if (std::find(leftovers.begin(), leftovers.end(), f) == leftovers.end()) leftovers.push_back(f);
    if (!finished) files.clear();
    // After a failure files is empty, so two files made before the error are both deleted; after a
    // success the listed ones are spared.
    for (const std::string& f : leftovers)
        if (!IsSamePath(f, path) && std::find(files.begin(), files.end(), f) == files.end()) DeleteFileA(f.c_str());
    // The source joins the list after the deletions, which makes the count 1. A converter that
    // ends properly without a file skips this, and the count is 0.
    if (!finished) files.push_back(path);

    pFilter->Release();
    pSite->Release();
    return static_cast<UINT>(files.size());
}
