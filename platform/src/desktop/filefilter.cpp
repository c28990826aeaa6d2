// File converters: the partnership's "Filters" settings and the test
// converter classes served in-process (desktop/filefilter.h).

#include <desktop/cesvc.h>
#include <desktop/filefilter.h>
#include <qb/com.h>
#include <qb/comobject.h>
#include <qb/filefilter.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/world.h>
#include <win/registry.h>
#include <win/strings.h>

#include <cstring>
#include <mutex>

extern "C" {
const IID IID_ICeFileFilter = {0x6C5C05E1, 0x97A2, 0x11CF, {0x80, 0x11, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x78}};
const IID IID_ICeFileFilterSite = {0x2A438D23, 0xE6AF, 0x4F38, {0xA8, 0x65, 0xD3, 0xA0, 0xAB, 0x57, 0x5D, 0xD9}};
}

namespace qb {

namespace {

// Every setting below hangs off this one key per partnership: the enable switch as a value on it,
// the converters under one subkey for each file extension.
std::u16string FiltersKey(DWORD deviceId) { return PartnershipKeyPath(deviceId) + u"\\Filters"; }

// Guards gCalls, so converters can record on one thread while TestConverterCalls or
// ClearTestConverterCalls runs on another.
std::mutex gCallsLock;
std::vector<TestConverterCall> gCalls;

void Record(TestConverterCall call) {
    std::lock_guard<std::mutex> g(gCallsLock);
    gCalls.push_back(std::move(call));
}

// Wraps plain text in a minimal RTF document. Carriage returns are dropped and line feeds become
// \par, so CR LF yields one paragraph break; the three characters RTF reserves get a backslash.
// For example "a{b" becomes {\rtf1\ansi a\{b}. Other bytes pass through unchanged.
std::string Rtf(const std::string& text) {
    std::string out = "{\\rtf1\\ansi ";
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') continue;
        if (c == '\n') out += "\\par\n";
        else if (c == '\\' || c == '{' || c == '}') out += std::string("\\") + c;
        else out += c;
    }
    return out + "}";
}

HRESULT ReadWhole(IStream* stream, std::string* text) {
    char buffer[4096];
    for (;;) {
        ULONG read = 0;
        HRESULT hr = stream->Read(buffer, sizeof buffer, &read);
        if (FAILED(hr)) return hr;
        // Appended before the result is examined, so the bytes of a last, short read that comes
        // with S_FALSE are kept. A stream may also mark its end with S_OK and zero bytes, hence
        // both tests below.
        text->append(buffer, read);
        if (hr != S_OK || read == 0) return S_OK;
    }
}

HRESULT WriteWhole(IStream* stream, const std::string& text) {
    ULONG written = 0;
    HRESULT hr = stream->Write(text.data(), static_cast<ULONG>(text.size()), &written);
    // A stream may take fewer bytes than offered and still return S_OK; that counts as a full
    // medium, so a cut-off document never passes for a written one.
    if (hr == S_OK && written != text.size()) hr = STG_E_MEDIUMFULL;
    return hr;
}

class CTestConverter final : public ComObject<ICeFileFilter> {
public:
    explicit CTestConverter(TestConverterMode mode) : mode_(mode) {}

    STDMETHODIMP NextConvertFile(int conversion, CFF_CONVERTINFO* info, CFF_SOURCEFILE* source,
                                 CFF_DESTINATIONFILE* destination, volatile BOOL* cancel, CF_ERROR* error) override {
        // Filled in before Convert runs, because Convert can write a new name into
        // destination->szFullpath. Null structures are recorded as empty values, so even a call
        // that Convert refuses is logged.
        TestConverterCall call{mode_, conversion, info ? info->bImport : FALSE, source ? source->szFullpath : "",
                               destination ? destination->szFullpath : "", S_OK};
        // Lets Convert store an error code without testing the pointer when the caller passed
        // none.
        CF_ERROR scratch = 0;
        if (!error) error = &scratch;
        *error = 0;
        call.result = Convert(conversion, info, source, destination, cancel, error);
        Record(call);
        return call.result;
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_ICeFileFilter, this}}; }

    // Serves one output file per call. The caller counts conversion up from 0 until the converter
    // says there are no more; the mode decides how many files there are and how the end or a
    // failure is told.
    HRESULT Convert(int conversion, CFF_CONVERTINFO* info, CFF_SOURCEFILE* source, CFF_DESTINATIONFILE* destination,
                    volatile BOOL* cancel, CF_ERROR* error) {
        const HRESULT noMore = HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
        if (!info || !info->pffs || !source || !destination) return E_INVALIDARG;
        if (cancel && *cancel) return E_ABORT;
        // With TwoFiles, conversions 0 and 1 produce files and 2 ends the sequence; with Nothing,
        // conversion 0 already ends it. Endless skips the comparison and so never ends by itself.
        int files = mode_ == TestConverterMode::Nothing ? 0 : mode_ == TestConverterMode::TwoFiles ? 2 : 1;
        if (mode_ != TestConverterMode::Endless && conversion >= files) {
            if (mode_ != TestConverterMode::NoMoreAsError) return noMore;
            *error = ERROR_NO_MORE_ITEMS;
            return E_FAIL;
        }
        ICeFileFilterSite* site = info->pffs;
        if (mode_ == TestConverterMode::Compound) {
            void* storage = nullptr;
            HRESULT hr = site->OpenSourceFile(CF_OPENCOMPOUND, &storage);
            // The storage is not used, only opened and given back. The mode then fails either way,
            // with the site's own error if the open failed and E_FAIL otherwise.
            if (SUCCEEDED(hr)) site->CloseSourceFile(static_cast<IUnknown*>(storage));
            *error = ERROR_NOT_SUPPORTED;
            return FAILED(hr) ? hr : E_FAIL;
        }
        void* object = nullptr;
        HRESULT hr = site->OpenSourceFile(CF_OPENFLAT, &object);
        if (FAILED(hr)) return hr;
        std::string text;
        hr = ReadWhole(static_cast<IStream*>(object), &text);
        // Closed before the read result is examined, so a failed read does not leave the source
        // open, and before the destination is opened, which in ToSource mode is the very same
        // path.
        site->CloseSourceFile(static_cast<IUnknown*>(object));
        if (FAILED(hr)) return hr;

        const char* path = nullptr;  // the site's own destination
        if (mode_ == TestConverterMode::ToSource) {
            path = source->szFullpath;
        } else if (conversion > 0) {
            // File names count from 1 while conversion counts from 0: for szFilename "memo" and
            // szExtension "rtf", conversion 1 writes "memo-2.rtf" in szPath. Conversion 0 keeps
            // the site's own destination.
            std::string next = std::string(destination->szPath) + "\\" + destination->szFilename + "-" +
                               std::to_string(conversion + 1) + "." + destination->szExtension;
            // The longest name accepted has MAX_PATH - 1 characters, which leaves room for the
            // terminator copied below.
            if (next.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
            std::memcpy(destination->szFullpath, next.c_str(), next.size() + 1);
            path = destination->szFullpath;
        }
        object = nullptr;
        if (FAILED(hr = site->OpenDestinationFile(CF_OPENFLAT, path, &object))) return hr;
        hr = WriteWhole(static_cast<IStream*>(object), Rtf(text));
        // The first argument tells the site whether the write succeeded, so it differs between a
        // finished and a broken file.
        site->CloseDestinationFile(SUCCEEDED(hr), static_cast<IUnknown*>(object));
        site->ReportProgress(100);
        if (FAILED(hr)) return hr;
        // Fails only after the destination was written and closed as successful, so the caller
        // meets a complete file together with a failed conversion.
        if (mode_ == TestConverterMode::Fail) {
            *error = ERROR_WRITE_FAULT;
            return E_FAIL;
        }
        return S_OK;
    }

    TestConverterMode mode_;
};

constexpr GUID kConverterBase = {0x6ED6CA4F, 0x62CB, 0x441C, {0x9F, 0x20, 0x91, 0xF9, 0x9D, 0x8F, 0x5F, 0x3B}};

// The registration takes a plain function that has no argument for a mode, so each mode gets its
// own instance with the mode compiled in.
template <TestConverterMode M>
HRESULT CreateConverter(REFIID riid, void** ppv) {
    return CreateComObject<CTestConverter>(riid, ppv, M);
}

struct Registration {
    Registration() {
        using M = TestConverterMode;
        RegisterInprocClass(TestConverterClsid(M::Convert), &CreateConverter<M::Convert>);
        RegisterInprocClass(TestConverterClsid(M::TwoFiles), &CreateConverter<M::TwoFiles>);
        RegisterInprocClass(TestConverterClsid(M::Nothing), &CreateConverter<M::Nothing>);
        RegisterInprocClass(TestConverterClsid(M::Fail), &CreateConverter<M::Fail>);
        RegisterInprocClass(TestConverterClsid(M::NoMoreAsError), &CreateConverter<M::NoMoreAsError>);
        RegisterInprocClass(TestConverterClsid(M::ToSource), &CreateConverter<M::ToSource>);
        RegisterInprocClass(TestConverterClsid(M::Compound), &CreateConverter<M::Compound>);
        RegisterInprocClass(TestConverterClsid(M::Endless), &CreateConverter<M::Endless>);
    }
};
// Constructing this object registers the classes during static initialization. The CLSIDs are
// ready by then, since kConverterBase is a compile-time constant.
Registration gRegistration;

}  // namespace

CLSID TestConverterClsid(TestConverterMode mode) {
    CLSID clsid = kConverterBase;
    // The modes share all but the first field: a mode of value 3 gets Data1 0x6ED6CA52.
    clsid.Data1 += static_cast<DWORD>(mode);
    return clsid;
}

std::vector<TestConverterCall> TestConverterCalls() {
    // The copy is made under the lock, so the caller can walk it while converters go on recording.
    std::lock_guard<std::mutex> g(gCallsLock);
    return gCalls;
}

void ClearTestConverterCalls() {
    std::lock_guard<std::mutex> g(gCallsLock);
    gCalls.clear();
}

std::u16string ClsidText(REFCLSID clsid) {
    // The braced text form takes 38 characters and a terminator, so 40 suffices.
    WCHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return text;
}

HRESULT SetFileConversionEnabled(DWORD deviceId, bool enabled) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(
        RegSetDword(Desktop(), HKEY_CURRENT_USER, FiltersKey(deviceId), u"EnableConversion", enabled ? 1 : 0)));
}

HRESULT SetFileFilter(DWORD deviceId, const std::u16string& extension, const std::u16string& importConverter,
                      const std::u16string& exportConverter) {
    // A backslash would create nested keys instead of one key per extension, and an empty name
    // would address the Filters key itself.
    if (extension.empty() || extension.find(u'\\') != std::u16string::npos) return E_INVALIDARG;
    std::u16string key = FiltersKey(deviceId) + u"\\" + extension;
    LONG e = ERROR_SUCCESS;
    if (!importConverter.empty()) e = RegSetString(Desktop(), HKEY_CURRENT_USER, key, u"DefaultImport", importConverter);
    if (e == ERROR_SUCCESS && !exportConverter.empty())
        e = RegSetString(Desktop(), HKEY_CURRENT_USER, key, u"DefaultExport", exportConverter);
    // An empty converter leaves the value already stored as it is. With both empty nothing was
    // written above, so the key is created here to make the extension known without a default
    // converter.
    if (e == ERROR_SUCCESS && importConverter.empty() && exportConverter.empty()) {
        MachineScope scope(Desktop());
        HKEY created = nullptr;
        e = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr);
        if (created) RegCloseKey(created);
    }
    return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}

HRESULT RegisterFileFilterClass(REFCLSID clsid, const std::u16string& newExtension) {
    std::u16string key = u"CLSID\\" + ClsidText(clsid) + u"\\PegasusFilter";
    LONG e;
    if (newExtension.empty()) {
        // Without a new extension the key's mere presence marks the class as a filter, so it is
        // created with no value.
        HKEY created = nullptr;
        MachineScope scope(Desktop());
        e = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr);
        if (created) RegCloseKey(created);
    } else {
        e = RegSetString(Desktop(), HKEY_CLASSES_ROOT, key, u"NewExtension", newExtension);
    }
    return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}

}  // namespace qb
