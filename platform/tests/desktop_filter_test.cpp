// File converters: the partnership's "Filters" settings, the test converter
// classes driven through a site, and the refusal of compound documents.
#include "desktop_mail_test_world.h"

#include <desktop/cesvc.h>
#include <desktop/filefilter.h>
#include <qb/filefilter.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/world.h>
#include <win/files.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

// A plain site for driving converters: memory streams, written to their
// path when the converter keeps them.
class TestSite final : public ICeFileFilterSite {
public:
    // The destination is a fallback, used when a converter opens its output without naming a path.
    explicit TestSite(std::string source, std::string destination)
        : source_(std::move(source)), destination_(std::move(destination)) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ICeFileFilterSite) {
            *ppv = static_cast<ICeFileFilterSite*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The site is a local variable of Convert, so its lifetime does not depend on references and
    // the counts are constants. A converter must not use it after Convert returns.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // A request for a compound document goes to StgOpenStorage, and its failure code is passed
    // back to the converter. Any other request gets a memory stream with a copy of the whole file,
    // so a converter may write over the source while it still holds the stream.
    STDMETHODIMP OpenSourceFile(int how, LPVOID* object) override {
        if (how == CF_OPENCOMPOUND) {
            std::u16string wide(source_.begin(), source_.end());
            return StgOpenStorage(wide.c_str(), nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                  reinterpret_cast<IStorage**>(object));
        }
        std::string text = FileText(source_);
        *object = SHCreateMemStream(reinterpret_cast<const BYTE*>(text.data()), static_cast<UINT>(text.size()));
        return S_OK;
    }
    STDMETHODIMP OpenDestinationFile(int, LPCSTR path, LPVOID* object) override {
        IStream* s = SHCreateMemStream(nullptr, 0);
        // Closing passes only the stream and no path, so the path is remembered here under the
        // stream's pointer.
        paths_[s] = path ? path : destination_;
        *object = s;
        return S_OK;
    }
    STDMETHODIMP CloseSourceFile(LPUNKNOWN object) override {
        object->Release();
        return S_OK;
    }
    // Nothing reaches the disk until a stream is closed with keep set; otherwise its contents are
    // dropped. The cast relies on the object being a stream handed out by OpenDestinationFile.
    STDMETHODIMP CloseDestinationFile(BOOL keep, LPUNKNOWN object) override {
        auto* s = static_cast<IStream*>(object);
        if (keep) {
            LARGE_INTEGER zero{};
            ULARGE_INTEGER end{};
            // The position at the end gives the size. The second seek goes back to the start, as
            // the read would otherwise find nothing.
            s->Seek(zero, STREAM_SEEK_END, &end);
            s->Seek(zero, STREAM_SEEK_SET, nullptr);
            std::string data(end.QuadPart, '\0');
            ULONG read = 0;
            if (!data.empty()) s->Read(data.data(), static_cast<ULONG>(data.size()), &read);
            WriteText(paths_[s], data);
            kept.push_back(paths_[s]);
        }
        // The entry goes before the stream is released, since a later stream may be given the same
        // address.
        paths_.erase(s);
        s->Release();
        return S_OK;
    }
    STDMETHODIMP ReportProgress(UINT) override { return S_OK; }
    STDMETHODIMP ReportLoss(DWORD, HINSTANCE, UINT, HRESULT, LPVOID) override { return S_OK; }

    // Paths written to disk, in the order their streams were closed. A path appears twice if it
    // was kept twice.
    std::vector<std::string> kept;

private:
    std::string source_, destination_;
    std::map<IStream*, std::string> paths_;
};

class FileFilterTest : public ComWorldTest {
protected:
    void SetUp() override {
        ComWorldTest::SetUp();
        // The record of converter calls is shared between tests, so it is emptied here to make
        // entry 0 the first call of the current test.
        qb::ClearTestConverterCalls();
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        temp_ = temp;
        temp_.pop_back();  // no trailing backslash, as the records carry folders
        source_ = temp_ + "\\letter.txt";
        // The text holds braces and a backslash, which RTF treats as special, so every conversion
        // also exercises the escaping expected in kRtf.
        WriteText(source_, "Dear {you},\r\nsee C:\\x\r\n");
    }
    // results and errors grow together, one entry for each call, so the last entry of each belongs
    // to the call that ended the run or reached the limit.
    struct Run {
        std::vector<HRESULT> results;
        std::vector<CF_ERROR> errors;
        std::vector<std::string> kept;
    };

    // Calls NextConvertFile 0, 1, ... until an answer other than S_OK (at most `limit` calls).
    Run Convert(qb::TestConverterMode mode, int limit = 10) {
        Run run;
        ICeFileFilter* filter = nullptr;
        EXPECT_EQ(CoCreateInstance(qb::TestConverterClsid(mode), nullptr, CLSCTX_INPROC_SERVER, IID_ICeFileFilter,
                                   reinterpret_cast<void**>(&filter)),
                  S_OK);
        if (!filter) return run;
        TestSite site(source_, temp_ + "\\letter.rtf");
        // The leading TRUE asks for an import, which the recorded calls are later checked for. The
        // site is how the converter reaches its files.
        CFF_CONVERTINFO info{TRUE, nullptr, FALSE, &site};
        CFF_SOURCEFILE source{};
        std::strcpy(source.szFullpath, source_.c_str());
        std::strcpy(source.szPath, temp_.c_str());
        std::strcpy(source.szFilename, "letter");
        std::strcpy(source.szExtension, "txt");
        volatile BOOL cancel = FALSE;
        for (int n = 0; n < limit; ++n) {
            // Filled in anew for every call, so whatever a converter writes into it does not carry
            // over to the next one.
            CFF_DESTINATIONFILE destination{};
            std::strcpy(destination.szFullpath, (temp_ + "\\letter.rtf").c_str());
            std::strcpy(destination.szPath, temp_.c_str());
            std::strcpy(destination.szFilename, "letter");
            std::strcpy(destination.szExtension, "rtf");
            CF_ERROR error = 0;
            HRESULT hr = filter->NextConvertFile(n, &info, &source, &destination, &cancel, &error);
            run.results.push_back(hr);
            run.errors.push_back(error);
            if (hr != S_OK) break;
        }
        // The filter is released while the site still exists, and the list of kept files is copied
        // out before the site goes.
        filter->Release();
        run.kept = site.kept;
        return run;
    }

    std::string temp_, source_;
};

// The normal end of a conversion. One converter mode reports the end as E_FAIL with
// ERROR_NO_MORE_ITEMS in the error argument instead, so the two forms are told apart below.
const HRESULT kNoMore = HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
// The RTF for the text written in SetUp: each brace and backslash gains a backslash, and each line
// end becomes \par and a newline.
const char* const kRtf = "{\\rtf1\\ansi Dear \\{you\\},\\par\nsee C:\\\\x\\par\n}";

TEST_F(FileFilterTest, EachConverterBehavesAsItsModeSays) {
    using M = qb::TestConverterMode;
    // Only the error of the last call is compared, while the results are compared for every call.
    // A failing mode may still have kept a file, as the row for Fail expects.
    struct Case {
        M mode;
        std::vector<HRESULT> results;
        CF_ERROR lastError;
        std::vector<std::string> kept;
    };
    const std::string rtf = temp_ + "\\letter.rtf";
    const Case cases[] = {
        {M::Convert, {S_OK, kNoMore}, 0, {rtf}},
        {M::TwoFiles, {S_OK, S_OK, kNoMore}, 0, {rtf, temp_ + "\\letter-2.rtf"}},
        {M::Nothing, {kNoMore}, 0, {}},
        {M::Fail, {E_FAIL}, ERROR_WRITE_FAULT, {rtf}},
        {M::NoMoreAsError, {S_OK, E_FAIL}, ERROR_NO_MORE_ITEMS, {rtf}},
        {M::Compound, {STG_E_FILEALREADYEXISTS}, ERROR_NOT_SUPPORTED, {}},
        {M::Endless, std::vector<HRESULT>(10, S_OK), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Run run = Convert(c.mode);
        EXPECT_EQ(run.results, c.results);
        EXPECT_EQ(run.errors.back(), c.lastError);
        // This mode never ends by itself, so the default limit of ten calls stops it. The first
        // file carries no number and the second is letter-2, so index 3 is letter-4.
        if (c.mode == M::Endless) {
            EXPECT_EQ(run.kept.size(), 10u);
            EXPECT_EQ(run.kept[3], temp_ + "\\letter-4.rtf");
        } else {
            EXPECT_EQ(run.kept, c.kept);
        }
        for (const std::string& path : run.kept) EXPECT_EQ(FileText(path), kRtf);
    }
    // Runs last because it overwrites letter.txt, which the other modes need as their source.
    Run toSource = Convert(M::ToSource);
    EXPECT_EQ(toSource.kept, (std::vector<std::string>{source_}));
    EXPECT_EQ(FileText(source_), kRtf);

    // The record covers all the runs above in order. The first mode made two calls, so entry 0 is
    // its conversion and entry 1 the answer that no more files follow.
    auto calls = qb::TestConverterCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].mode, M::Convert);
    EXPECT_EQ(calls[0].conversion, 0);
    EXPECT_EQ(calls[0].import, TRUE);
    EXPECT_EQ(calls[0].source, source_);
    EXPECT_EQ(calls[0].destination, rtf);
    EXPECT_EQ(calls[1].result, kNoMore);
}

TEST_F(FileFilterTest, SettingsLieUnderThePartnershipsFiltersKey) {
    const DWORD device = 0x1234ABCD;
    CLSID converter = qb::TestConverterClsid(qb::TestConverterMode::Convert);
    ASSERT_EQ(qb::SetFileConversionEnabled(device, false), S_OK);
    ASSERT_EQ(qb::SetFileFilter(device, u".txt", qb::ClsidText(converter), u"Binary Copy"), S_OK);
    ASSERT_EQ(qb::SetFileFilter(device, u".doc", u"", u""), S_OK);
    ASSERT_EQ(qb::RegisterFileFilterClass(converter, u"rtf"), S_OK);
    // The extension becomes the name of a key under Filters, so one that contains a path is
    // refused.
    EXPECT_EQ(qb::SetFileFilter(device, u"..\\x", u"a", u"b"), E_INVALIDARG);

    std::u16string filters = qb::PartnershipKeyPath(device) + u"\\Filters";
    // Starts at a value other than the expected 0, so the check passes only if the stored setting
    // was read.
    DWORD enabled = 7;
    ASSERT_EQ(qb::RegGetDword(qb::Desktop(), HKEY_CURRENT_USER, filters, u"EnableConversion", &enabled), ERROR_SUCCESS);
    EXPECT_EQ(enabled, 0u);
    std::u16string value;
    ASSERT_EQ(qb::RegGetString(qb::Desktop(), HKEY_CURRENT_USER, filters + u"\\.txt", u"DefaultImport", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, qb::ClsidText(converter));
    CLSID parsed{};
    // The stored text must parse back to the same class identifier, since a reader of the setting
    // has to create the converter from it.
    ASSERT_EQ(CLSIDFromString(value.c_str(), &parsed), S_OK);
    EXPECT_EQ(parsed, converter);
    ASSERT_EQ(qb::RegGetString(qb::Desktop(), HKEY_CURRENT_USER, filters + u"\\.txt", u"DefaultExport", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, u"Binary Copy");
    // Empty converter texts still create the key for the extension but leave DefaultImport unset,
    // so the extension is known without an import converter.
    EXPECT_TRUE(qb::RegKeyExists(qb::Desktop(), HKEY_CURRENT_USER, filters + u"\\.doc"));
    EXPECT_NE(qb::RegGetString(qb::Desktop(), HKEY_CURRENT_USER, filters + u"\\.doc", u"DefaultImport", &value),
              ERROR_SUCCESS);
    // The new extension is stored with the converter's class and not under the partnership, which
    // is why RegisterFileFilterClass takes no device.
    ASSERT_EQ(qb::RegGetString(qb::Desktop(), HKEY_CLASSES_ROOT,
                               u"CLSID\\" + qb::ClsidText(converter) + u"\\PegasusFilter", u"NewExtension", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, u"rtf");
}

TEST_F(FileFilterTest, CompoundDocumentsAreRefused) {
    std::u16string existing(source_.begin(), source_.end());
    // Starts as a non-null dummy so that the null check after the call shows that the failure
    // cleared it.
    IStorage* storage = reinterpret_cast<IStorage*>(1);
    EXPECT_EQ(StgOpenStorage(existing.c_str(), nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage),
              STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(storage, nullptr);
    // A missing file has its own error, so a caller can tell it from one that exists but is not
    // opened as a compound document.
    EXPECT_EQ(StgOpenStorage(u"C:\\no\\such.doc", nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage),
              STG_E_FILENOTFOUND);
    std::string created = temp_ + "\\new.doc";
    std::u16string wide(created.begin(), created.end());
    EXPECT_EQ(StgCreateDocfile(wide.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE, 0, &storage),
              STG_E_UNIMPLEMENTEDFUNCTION);
    EXPECT_EQ(storage, nullptr);
    EXPECT_EQ(GetFileAttributesA(created.c_str()), INVALID_FILE_ATTRIBUTES);  // nothing was made
    // The missing result pointer is reported ahead of the general refusal, which would have given
    // STG_E_UNIMPLEMENTEDFUNCTION.
    EXPECT_EQ(StgCreateDocfile(wide.c_str(), 0, 0, nullptr), STG_E_INVALIDPOINTER);
}

}  // namespace
