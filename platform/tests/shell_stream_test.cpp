/*
 * Checks the memory-backed IStream and the loader for indirect strings. The first test drives one
 * stream through a chain of steps in which each relies on the bytes and position left by the one
 * before, so they cannot be reordered freely. The second reaches the same functions through
 * ordinals of shlwapi.dll. The last registers a built-in module with a small string table and
 * resolves references into it.
 */
#include <win/windows.h>

#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/resources.h>
#include <qb/text.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(MemStream, ReadsWritesSeeksAndClones) {
    const BYTE init[] = {1, 2, 3, 4, 5};
    IStream* s = SHCreateMemStream(init, sizeof init);
    ASSERT_NE(s, nullptr);
    BYTE buf[8] = {};
    ULONG n = 0;
    EXPECT_EQ(s->Read(buf, 3, &n), S_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(s->Read(buf, 8, &n), S_FALSE);  // a short read
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(buf[1], 5);

    LARGE_INTEGER move;
    ULARGE_INTEGER pos;
    move.QuadPart = -2;
    // Two back from the end of five bytes is position 3.
    EXPECT_EQ(s->Seek(move, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 3u);
    const BYTE more[] = {9, 9, 9, 9};
    // Four bytes written at position 3 end at 7, which is the size Stat must report below.
    EXPECT_EQ(s->Write(more, 4, &n), S_OK);  // writing past the end grows the stream
    STATSTG st;
    EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
    EXPECT_EQ(st.cbSize.QuadPart, 7u);
    move.QuadPart = -1;
    EXPECT_EQ(s->Seek(move, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
    // 7 is none of the three seek origins, so the origin itself is refused, just as the negative
    // target was.
    EXPECT_EQ(s->Seek(move, 7, &pos), STG_E_INVALIDFUNCTION);

    IStream* clone = nullptr;
    ASSERT_EQ(s->Clone(&clone), S_OK);  // shares the bytes, has its own position
    move.QuadPart = 0;
    // The write goes through the original after the clone was made, so reading it back through the
    // clone proves that the bytes are shared.
    s->Seek(move, STREAM_SEEK_SET, nullptr);
    BYTE one = 7;
    s->Write(&one, 1, nullptr);
    move.QuadPart = 0;
    clone->Seek(move, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(clone->Read(buf, 7, &n), S_OK);
    // 7 replaced the first byte, 2 and 3 are left from the start, and the four nines came from the
    // write at position 3.
    EXPECT_EQ(0, std::memcmp(buf, "\x07\x02\x03\x09\x09\x09\x09", 7));

    ULARGE_INTEGER size;
    size.QuadPart = 2;
    EXPECT_EQ(clone->SetSize(size), S_OK);
    IStream* copy = SHCreateMemStream(nullptr, 0);
    ASSERT_NE(copy, nullptr);
    // The clone stands at 7 after its read, and move still holds 0, so this rewinds it before the
    // copy.
    clone->Seek(move, STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER all, read, written;
    all.QuadPart = 100;
    // Asking for 100 bytes when two are left is no error: the copy stops at the end and reports
    // the real counts.
    EXPECT_EQ(clone->CopyTo(copy, all, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 2u);
    EXPECT_EQ(written.QuadPart, 2u);
    void* itf = nullptr;
    // A successful query adds a reference, which the next line gives back; the refused one below
    // leaves nothing to release.
    EXPECT_EQ(copy->QueryInterface(IID_ISequentialStream, &itf), S_OK);
    static_cast<IUnknown*>(itf)->Release();
    EXPECT_EQ(copy->QueryInterface(IID_IDispatch, &itf), E_NOINTERFACE);
    copy->Release();
    clone->Release();
    s->Release();
}

TEST(MemStream, ShellExportsByOrdinalOnTheDesktop) {
    HMODULE shell = LoadLibraryW(u"shlwapi.dll");
    ASSERT_NE(shell, nullptr);
    // MAKEINTRESOURCEA makes GetProcAddress look the function up by number instead of by name.
    auto create = reinterpret_cast<PFN_SHCreateMemStream>(GetProcAddress(shell, MAKEINTRESOURCEA(12)));
    auto load = reinterpret_cast<PFN_SHLoadIndirectString>(GetProcAddress(shell, MAKEINTRESOURCEA(487)));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(load, nullptr);
    const BYTE b[] = {42};
    IStream* s = create(b, 1);
    ASSERT_NE(s, nullptr);
    s->Release();
    {
        // The fault must also act on a call made through the exported pointer.
        qb::ScopedFault fault("SHCreateMemStream", 0);
        EXPECT_EQ(create(b, 1), nullptr);
    }
    FreeLibrary(shell);
}

const qb::StringResource kStrings[] = {{112, u"(UTC-05:00) Eastern Time (US & Canada)"}};
const qb::Resource kNoResources[] = {{RT_RCDATA, MAKEINTRESOURCEW(1), "", 0}};
const qb::ResourceTable kTable = {kStrings, 1, kNoResources, 1};

TEST(MemStream, IndirectStrings) {
    qb::RegisterBuiltinModule(u"qbtzres.dll", {}, &kTable);
    WCHAR out[64];
    // The form is @module,-id, so -112 picks the string with id 112.
    EXPECT_EQ(SHLoadIndirectString(u"@qbtzres.dll,-112", out, 64, nullptr), S_OK);
    EXPECT_EQ(std::u16string(out), u"(UTC-05:00) Eastern Time (US & Canada)");
    EXPECT_EQ(SHLoadIndirectString(u"@qbtzres.dll,-112;v1", out, 64, nullptr), S_OK);
    EXPECT_EQ(SHLoadIndirectString(u"plain text", out, 64, nullptr), S_OK);
    EXPECT_EQ(std::u16string(out), u"plain text");
    // Ten characters cannot hold the 38 of this string and its terminator.
    EXPECT_EQ(SHLoadIndirectString(u"@qbtzres.dll,-112", out, 10, nullptr),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    // A reference without a minus sign and a whole number after it is malformed and gets
    // E_INVALIDARG. The two further down are well formed but name an id or a module that does not
    // exist, so only failure is required of them.
    for (const char16_t* bad : {u"@qbtzres.dll", u"@qbtzres.dll,112", u"@qbtzres.dll,-", u"@qbtzres.dll,-1x"})
        EXPECT_EQ(SHLoadIndirectString(bad, out, 64, nullptr), E_INVALIDARG) << qb::ToUtf8(bad);
    EXPECT_FALSE(SUCCEEDED(SHLoadIndirectString(u"@qbtzres.dll,-113", out, 64, nullptr)));
    EXPECT_FALSE(SUCCEEDED(SHLoadIndirectString(u"@nosuch.dll,-112", out, 64, nullptr)));
}

}  // namespace
