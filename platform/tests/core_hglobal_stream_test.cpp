// Streams on global memory: a given block's bytes are the stream's start,
// the block handed out holds what was written, and only these streams have
// one.
#include <win/memory.h>
#include <win/stream.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes the block's size as the text length, so it also checks that the block is no larger than
// what was written.
std::string BlockText(HGLOBAL block) {
    const char* p = static_cast<const char*>(GlobalLock(block));
    std::string text(p, GlobalSize(block));
    GlobalUnlock(block);
    return text;
}

TEST(HGlobalStream, TheBlockHoldsWhatWasWrittenAndStartsFromTheGivenBytes) {
    IStream* stream = nullptr;
    // A null handle makes the stream allocate its own block, and TRUE ties that block's life to
    // the stream. The handle fetched below must not be used after Release.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write("hello, ", 7, &written), S_OK);
    ASSERT_EQ(stream->Write("world", 5, &written), S_OK);
    HGLOBAL block = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(stream, &block), S_OK);
    EXPECT_EQ(BlockText(block), "hello, world");
    STATSTG st{};
    ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 12u);
    stream->Release();

    HGLOBAL given = GlobalAlloc(GMEM_MOVEABLE, 3);
    std::memcpy(GlobalLock(given), "abc", 3);
    GlobalUnlock(given);
    // FALSE leaves the block with the caller, who has to free it once the stream is gone.
    ASSERT_EQ(CreateStreamOnHGlobal(given, FALSE, &stream), S_OK);
    char read[4] = {};
    ULONG n = 0;
    ASSERT_EQ(stream->Read(read, 3, &n), S_OK);
    EXPECT_STREQ(read, "abc");
    // Reading three bytes left the position at the end, so this write extends "abc" to "abcd".
    ASSERT_EQ(stream->Write("d", 1, &written), S_OK);
    // Growing may have replaced the block, so the handle is fetched again before use.
    ASSERT_EQ(GetHGlobalFromStream(stream, &given), S_OK);
    EXPECT_EQ(BlockText(given), "abcd");
    stream->Release();
    EXPECT_EQ(GlobalFree(given), nullptr) << "not freed with the stream";

    // This memory stream is not built on a global block, so there is no handle to give out.
    IStream* other = SHCreateMemStream(nullptr, 0);
    EXPECT_EQ(GetHGlobalFromStream(other, &block), E_INVALIDARG);
    other->Release();
}

}  // namespace
