// Deleting a contact for the manager: only a contact that is gone answers
// success; one the device still holds after a failed deletion is reported,
// so that the manager does not take it for deleted.
#include "provider_util.h"

#include <qb/faults.h>

namespace {

using namespace tstest;

class ContactDelete : public ProviderTest {
protected:
    bool Exists(CEOID contact) {
        int folder = 0;
        return SUCCEEDED(qb::poom::FolderOf(contact, &folder));
    }
};

TEST_F(ContactDelete, OnlyAContactThatIsGoneAnswersSuccess) {
    IReplObjHandler* h = Init(u"Address", 1);
    ASSERT_NE(h, nullptr);

    const CEOID contact = Contact({RecText(PIMPR_FIRST_NAME, u"Ann")});
    const CEOID record = RecordContact(contact, 0);
    {
        qb::ScopedFault refused("IItem::Delete", static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_EQ(Delete(h, record), E_ACCESSDENIED);
    }
    EXPECT_TRUE(Exists(contact));
    EXPECT_EQ(Delete(h, record), S_OK);
    EXPECT_FALSE(Exists(contact));
    // Asked again (the contact is gone already): what the manager wants.
    EXPECT_EQ(Delete(h, record), S_OK);

    // An object handler that outlives termination has no Pocket Outlook to
    // delete with.
    const CEOID kept = Contact({RecText(PIMPR_FIRST_NAME, u"Bob")});
    const CEOID keptRecord = RecordContact(kept, 0);
    EXPECT_TRUE(initObjType_(nullptr, nullptr, 0));
    EXPECT_TRUE(FAILED(Delete(h, keptRecord)));
    EXPECT_TRUE(Exists(kept));
}

}  // namespace
