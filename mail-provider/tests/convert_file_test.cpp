// Attachments through the partnership's file converters: ConvertFile with
// the platform's test converters, the converter's site and the file stream.
#include "MailFixture.h"

#include <ConvertFile.h>
#include <MailFileFilter.h>
#include <MailStream.h>

#include <desktop/filefilter.h>
#include <qb/faults.h>
#include <qb/filefilter.h>
#include <qb/text.h>
#include <qb/world.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace {

using Mode = qb::TestConverterMode;

// Keeps the desktop's temporary folder in two forms: m_temp is the Windows path handed to the code
// under test, m_hostTemp the same folder on the host, for listing.
class ConvertFileTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        char szTemp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, szTemp);
        // GetTempPathA ends the path with a backslash, so the tests append file names to it
        // directly.
        m_temp = szTemp;
        CreateDirectoryA("C:\\work", nullptr);
        ASSERT_TRUE(qb::Desktop().HostPath(qb::ToUtf16(m_temp), &m_hostTemp));
        qb::ClearTestConverterCalls();
    }

    // CREATE_ALWAYS empties an existing file, so a test can write its source afresh for each case.
    // The assertion leaves only this function, not the calling test.
    static void Write(const std::string& path, const std::string& bytes) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(h);
    }
    static std::string Read(const std::string& path) { return FileBytes(qb::Desktop(), qb::ToUtf16(path)); }
    // The names in the desktop's temporary folder.
    std::set<std::string> TempNames() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_hostTemp)) names.insert(e.path().filename().string());
        return names;
    }
    // Sets the same converter for both directions, so a test may convert either way after one
    // call. The source extension is given with its dot, the new one without; an empty new
    // extension keeps that of the source.
    static void Route(const char16_t* ext, Mode mode, const char16_t* newExtension) {
        ASSERT_EQ(qb::SetFileFilter(kTestDevice, ext, qb::ClsidText(qb::TestConverterClsid(mode)),
                                    qb::ClsidText(qb::TestConverterClsid(mode))),
                  S_OK);
        ASSERT_EQ(qb::RegisterFileFilterClass(qb::TestConverterClsid(mode), newExtension), S_OK);
    }

    std::string m_temp, m_hostTemp;
};

// Runs one source file through each converter behaviour and checks the answered files, their
// contents, the untouched source and the temporary folder. A row with "SOURCE" expects the
// fallback, where the original path itself is answered; an empty list means that nothing is to be
// sent.
TEST_F(ConvertFileTest, ConverterOutcomes) {
    struct Case {
        const char* what;
        Mode mode;
        const char16_t* newExtension;
        std::vector<std::string> files;  // names in the temporary folder; "SOURCE": the file itself
    } const cases[] = {
        {"one file", Mode::Convert, u"rtf", {"note.rtf"}},
        {"two files, then no more items", Mode::TwoFiles, u"rtf", {"note.rtf", "note-2.rtf"}},
        {"no more items at once: nothing to send", Mode::Nothing, u"rtf", {}},
        {"no more items as an error code", Mode::NoMoreAsError, u"rtf", {"note.rtf"}},
        {"a converter failure falls back to the file", Mode::Fail, u"rtf", {"SOURCE"}},
        {"compound documents are refused", Mode::Compound, u"rtf", {"SOURCE"}},
        {"a converter that never ends is stopped", Mode::Endless, u"rtf", {"SOURCE"}},
        {"a converter writing over its source", Mode::ToSource, u"rtf", {"note-converted.txt"}},
    };
    const std::string source = "C:\\work\\note.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(source, "line one\nline two\n");
        Route(u".txt", c.mode, c.newExtension);
        // Taken before the conversion for the comparison at the end of the round. The source lies
        // in another folder and so appears in neither listing.
        const std::set<std::string> before = TempNames();
        std::vector<std::string> files;
        const UINT n = ConvertFile(m_pNotify, source.c_str(), files, CONVERT_TO_DEVICE);
        ASSERT_EQ(n, files.size());
        std::vector<std::string> names;
        // Reduces each path to what follows its last backslash, so the table need not know where
        // the temporary folder is.
        for (const std::string& f : files) names.push_back(f == source ? "SOURCE" : f.substr(f.rfind('\\') + 1));
        if (c.mode == Mode::ToSource) {
            // The converter asked for the source's own path: it got a file beside it.
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(files[0], "C:\\work\\note-converted.txt");
        } else {
            EXPECT_EQ(names, c.files);
        }
        EXPECT_EQ(Read(source), "line one\nline two\n") << "the source is never written";
        for (const std::string& f : files) {
            // The fallback answers the source itself, which is not RTF and must not be deleted
            // here. Real products are checked for an RTF start and removed, so that the folder can
            // match its earlier listing.
            if (f == source) continue;
            EXPECT_EQ(Read(f).rfind("{\\rtf1", 0), 0u) << f;
            DeleteFileA(f.c_str());
        }
        // Nothing the converter produced is left behind beyond what was answered.
        EXPECT_EQ(TempNames(), before);
        // The converter would go on for ever, so the number of calls shows that the limit ended
        // it. The folder comparison above shows that the files made until then were removed.
        if (c.mode == Mode::Endless) {
            EXPECT_EQ(qb::TestConverterCalls().size(), MAIL_MAX_CONVERTED_FILES);
        }
        // The record outlives a round, and without this the count for the endless converter would
        // include earlier cases.
        qb::ClearTestConverterCalls();
    }
}

// The same vector is passed to each call without being cleared. The comparisons with a one-element
// list therefore also show that ConvertFile replaces old contents instead of adding to them.
TEST_F(ConvertFileTest, SettingsDecideWhetherAndWhichWay) {
    const std::string source = "C:\\work\\a.txt";
    Write(source, "text");
    std::vector<std::string> files;

    Route(u".txt", Mode::Convert, u"rtf");
    ASSERT_EQ(ConvertFile(m_pNotify, source.c_str(), files, CONVERT_FROM_DEVICE), 1u);
    EXPECT_EQ(files[0], m_temp + "a.rtf");
    ASSERT_EQ(qb::TestConverterCalls().size(), 2u);  // the file, then "no more items"
    // A conversion from the device reaches the converter with import false.
    EXPECT_FALSE(qb::TestConverterCalls()[0].import);
    DeleteFileA(files[0].c_str());

    // Conversion switched off, a "binary copy" in any case, no route for the
    // extension: the file itself.
    ASSERT_EQ(qb::SetFileConversionEnabled(kTestDevice, false), S_OK);
    EXPECT_EQ(ConvertFile(m_pNotify, source.c_str(), files, CONVERT_TO_DEVICE), 1u);
    EXPECT_EQ(files, std::vector<std::string>{source});
    // Switched on again so that the next result comes from the "binary copy" setting alone.
    ASSERT_EQ(qb::SetFileConversionEnabled(kTestDevice, true), S_OK);
    ASSERT_EQ(qb::SetFileFilter(kTestDevice, u".txt", u"binary copy", u""), S_OK);
    EXPECT_EQ(ConvertFile(m_pNotify, source.c_str(), files, CONVERT_TO_DEVICE), 1u);
    EXPECT_EQ(files, std::vector<std::string>{source});
    Write("C:\\work\\b.dat", "x");
    EXPECT_EQ(ConvertFile(m_pNotify, "C:\\work\\b.dat", files, CONVERT_TO_DEVICE), 1u);

    // A file in the temporary folder whose converter keeps the extension:
    // the destination would be the file itself, so it gets another name.
    Route(u".txt", Mode::NoMoreAsError, u"");
    // With the extension kept, c.txt in the temporary folder would be converted to c.txt in that
    // same folder, so the expected name becomes c-converted.txt.
    const std::string inTemp = m_temp + "c.txt";
    Write(inTemp, "in temp");
    ASSERT_EQ(ConvertFile(m_pNotify, inTemp.c_str(), files, CONVERT_TO_DEVICE), 1u);
    EXPECT_EQ(files[0], m_temp + "c-converted.txt");
    EXPECT_EQ(Read(inTemp), "in temp");
    DeleteFileA(files[0].c_str());
    DeleteFileA(inTemp.c_str());

    // Missing file, missing partnership key.
    EXPECT_EQ(ConvertFile(m_pNotify, "C:\\work\\missing.txt", files, CONVERT_TO_DEVICE), 0u);
    // The source exists here, so the 0 comes from the null notify. It differs from the fallback,
    // which counts 1 and answers the source.
    EXPECT_EQ(ConvertFile(nullptr, source.c_str(), files, CONVERT_TO_DEVICE), 0u);
}

// Follows one file stream through opening, reading, cloning, copying and release. The steps build
// on each other, since the file position left by one call is where the next begins.
TEST_F(ConvertFileTest, FileStream) {
    CMailStream* pStream = nullptr;
    EXPECT_EQ(OpenFileStream("C:\\work\\none.bin", STGM_SHARE_EXCLUSIVE, &pStream),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(pStream, nullptr);
    // Each of these flags is refused even when combined with STGM_CREATE, which by itself is
    // accepted below.
    for (DWORD refused : {STGM_TRANSACTED, STGM_SIMPLE, STGM_PRIORITY, STGM_DELETEONRELEASE, STGM_CONVERT, STGM_NOSCRATCH})
        EXPECT_EQ(OpenFileStream("C:\\work\\none.bin", STGM_CREATE | refused, &pStream), STG_E_INVALIDFLAG) << refused;

    ASSERT_EQ(OpenFileStream("C:\\work\\s.bin", STGM_CREATE | STGM_READWRITE | STGM_SHARE_DENY_NONE, &pStream), S_OK);
    ULONG n = 0;
    EXPECT_EQ(pStream->Write("abcdef", 6, &n), S_OK);
    EXPECT_EQ(n, 6u);
    // A null buffer and a zero count give different errors, while reading at the end succeeds with
    // a count of 0. A reader must therefore look at the count to know when to stop.
    EXPECT_EQ(pStream->Read(nullptr, 1, &n), STG_E_INVALIDPOINTER);
    char buffer[16];
    EXPECT_EQ(pStream->Read(buffer, 0, &n), E_INVALIDARG);
    EXPECT_EQ(pStream->Read(buffer, 4, &n), S_OK);  // at the end
    EXPECT_EQ(n, 0u);

    LARGE_INTEGER to = {};
    to.QuadPart = 2;
    ULARGE_INTEGER at = {};
    // From position 2 the clone reads "cd" and moves the common position to 4, which is why the
    // original then reads "ef" and not "cd".
    ASSERT_EQ(pStream->Seek(to, STREAM_SEEK_SET, &at), S_OK);
    IStream* pClone = nullptr;
    ASSERT_EQ(pStream->Clone(&pClone), S_OK);
    EXPECT_EQ(pClone->Read(buffer, 2, &n), S_OK);  // the clone shares the position
    EXPECT_EQ(std::string(buffer, n), "cd");
    EXPECT_EQ(pStream->Read(buffer, 2, &n), S_OK);
    EXPECT_EQ(std::string(buffer, n), "ef");

    // CopyTo asked for more than the file holds writes only what it read.
    CMailStream* pTarget = nullptr;
    ASSERT_EQ(OpenFileStream("C:\\work\\t.bin", STGM_CREATE | STGM_WRITE, &pTarget), S_OK);
    to.QuadPart = 0;
    // The reads above left the position at 6, the end of the file; without going back to 0 the
    // copy would find nothing.
    pStream->Seek(to, STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER want = {}, read = {}, written = {};
    want.QuadPart = 1000;
    EXPECT_EQ(pStream->CopyTo(pTarget, want, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 6u);
    EXPECT_EQ(written.QuadPart, 6u);
    // The smallest count that does not fit into 32 bits; it is refused instead of being cut down
    // to 0.
    want.QuadPart = 1ull << 32;
    EXPECT_EQ(pStream->CopyTo(pTarget, want, &read, &written), STG_E_INSUFFICIENTMEMORY);

    STATSTG stat = {};
    ASSERT_EQ(pTarget->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::u16string(stat.pwcsName), u"C:\\work\\t.bin");
    EXPECT_EQ(stat.cbSize.QuadPart, 6u);
    // The mode is reported as file access rights and not as STGM flags, and includes reading
    // although the stream was opened with STGM_WRITE.
    EXPECT_EQ(stat.grfMode, GENERIC_READ | GENERIC_WRITE);
    // Stat with STATFLAG_DEFAULT allocates the name, and the caller has to free it.
    CoTaskMemFree(stat.pwcsName);
    EXPECT_EQ(pStream->Commit(0), E_NOTIMPL);
    // Each release reaches 0, so neither the copy nor the clone left a reference behind on another
    // stream.
    EXPECT_EQ(pTarget->Release(), 0u);
    EXPECT_EQ(pClone->Release(), 0u);
    EXPECT_EQ(pStream->Release(), 0u);
}

// Checks who owns the destination stream between the site and a converter, then what happens to a
// discarded file and to a destination equal to the source.
TEST_F(ConvertFileTest, TheSiteReleasesOnlyItsOwnReference) {
    Write("C:\\work\\src.txt", "source");
    auto* pSite = new CMailFileFilter("C:\\work\\src.txt", "C:\\work\\dst.txt");
    // A new site starts with a count of 0, so this one AddRef is matched by the one Release that
    // answers 0.
    pSite->AddRef();
    void* pObject = nullptr;
    EXPECT_EQ(pSite->OpenDestinationFile(2, nullptr, &pObject), E_INVALIDARG);
    EXPECT_EQ(pSite->OpenDestinationFile(CF_OPENFLAT, nullptr, nullptr), E_POINTER);
    ASSERT_EQ(pSite->OpenDestinationFile(CF_OPENFLAT, nullptr, &pObject), S_OK);
    auto* pDest = static_cast<IStream*>(pObject);
    pDest->AddRef();  // the converter keeps a second reference
    // TRUE keeps the file, which then appears among the kept files. Closing gives up the reference
    // from opening: the count goes from 1 to 2 with the extra AddRef and back to 1, so the AddRef
    // after the site's end answers 2.
    EXPECT_EQ(pSite->CloseDestinationFile(TRUE, pDest), S_OK);
    EXPECT_EQ(pSite->KeptFiles(), std::vector<std::string>{"C:\\work\\dst.txt"});
    EXPECT_EQ(pSite->Release(), 0u);
    // The converter's own reference is still good after the site is gone.
    EXPECT_EQ(pDest->AddRef(), 2u);
    EXPECT_EQ(pDest->Release(), 1u);
    EXPECT_EQ(pDest->Release(), 0u);

    // A discarded destination is deleted; the source as a destination is
    // moved beside it.
    pSite = new CMailFileFilter("C:\\work\\src.txt", "C:\\work\\src.txt");
    pSite->AddRef();
    ASSERT_EQ(pSite->OpenDestinationFile(CF_OPENFLAT, nullptr, &pObject), S_OK);
    EXPECT_EQ(pSite->TakeOpenedDestination(), "C:\\work\\src-converted.txt");
    // FALSE discards the file. The stream is not released by the test afterwards, because closing
    // has already given up its only reference.
    EXPECT_EQ(pSite->CloseDestinationFile(FALSE, static_cast<IStream*>(pObject)), S_OK);
    EXPECT_EQ(GetFileAttributesA("C:\\work\\src-converted.txt"), INVALID_FILE_ATTRIBUTES);
    // The discarded file was the renamed one, so the source must still hold its text.
    EXPECT_EQ(Read("C:\\work\\src.txt"), "source");
    EXPECT_EQ(pSite->OpenSourceFile(CF_OPENCOMPOUND, &pObject), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(pSite->CloseSourceFile(nullptr), E_POINTER);
    EXPECT_EQ(pSite->QueryInterface(IID_IStream, &pObject), E_NOINTERFACE);
    EXPECT_EQ(pSite->Release(), 0u);
}

}  // namespace
