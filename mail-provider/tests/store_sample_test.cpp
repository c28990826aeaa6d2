// The demo's sample store: what it says it synchronizes is what the
// provider enumerates.
#include "MailFixture.h"

#include <MailItem.h>
#include <SampleMailStore.h>

#include <qb/world.h>

#include <algorithm>

// Seeds the sample store under a fixed clock, then compares the message ids marked as replicated
// with those the provider enumerates. Both lists are sorted, so order does not count.
TEST_F(MailTest, TheSampleStoreEnumeratesWhatItAnnounces) {
    SetClock(2026, 5, 10, 12);
    std::vector<qb::sample::SampleMessage> messages;
    ASSERT_EQ(qb::sample::SeedSampleMailStore(&m_mail, &messages), S_OK);
    std::vector<DWORD> expected;
    for (const auto& m : messages)
        if (m.replicated) expected.push_back(m.id);
    ASSERT_FALSE(expected.empty());
    // At least one message must be left out, or a provider that enumerated everything would pass
    // too.
    ASSERT_LT(expected.size(), messages.size());

    IReplStore2* pStore = NewStore();
    ASSERT_EQ(Initialize(pStore), S_OK);
    std::vector<DWORD> enumerated;
    for (HREPLITEM h : Enumerate(pStore, OpenFolder(pStore))) enumerated.push_back(CMailItem::FromHandle(h)->GetMessageId());
    std::sort(enumerated.begin(), enumerated.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(enumerated, expected);
}
