// Device message store notifications: what each change reports, on which
// thread, to which registrations, and how Unadvise meets a call in flight.
#include "device_stores_testutil.h"

#include <algorithm>
#include <atomic>
#include <deque>

namespace {

using namespace mapitest;

class MapiNotify : public DeviceWorld {
protected:
    void SetUp() override {
        DeviceWorld::SetUp();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session_), S_OK);
        ASSERT_EQ(qb::mapi::CreateStore(u"Quill", u"Tessaril", &store_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_SUBTREE_ENTRYID, &top_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_CE_IPM_INBOX_ENTRYID, &inbox_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_OUTBOX_ENTRYID, &outbox_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_WASTEBASKET_ENTRYID, &deleted_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_CE_IPM_DRAFTS_ENTRYID, &drafts_), S_OK);
        ASSERT_EQ(session_->OpenMsgStore(0, Cb(store_), Eid(store_), nullptr, 0, &mdb_), S_OK);
    }
    void TearDown() override {
        if (mdb_) mdb_->Release();
        session_->Logoff(0, 0, 0);
        session_->Release();
        MAPIUninitialize();
        DeviceWorld::TearDown();
    }
    ULONG Advise(RecordingSink& sink, ULONG mask = 0x7C, Bytes on = {}) {
        ULONG connection = 0;
        EXPECT_EQ(mdb_->Advise(Cb(on), on.empty() ? nullptr : Eid(on), mask, &sink, &connection), S_OK);
        EXPECT_NE(connection, 0u);
        return connection;
    }

    // Sinks outlive the store objects that the fixture releases last.
    RecordingSink& NewSink() { return sinks_.emplace_back(); }

    std::deque<RecordingSink> sinks_;
    IMAPISession* session_ = nullptr;
    IMsgStore* mdb_ = nullptr;
    Bytes store_, top_, inbox_, outbox_, deleted_, drafts_;
};

TEST_F(MapiNotify, EachChangeByAnotherApplicationReportsItsObjectAndFolders) {
    RecordingSink& sink = NewSink();
    Advise(sink);
    Bytes msg, copy;
    SPropValue subject = Str(PR_SUBJECT_W, u"hi");
    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, &subject, 1, &msg), S_OK);
    ASSERT_EQ(qb::mapi::SetMessageProps(msg, &subject, 1), S_OK);
    ASSERT_EQ(qb::mapi::MoveMessage(msg, deleted_), S_OK);
    ASSERT_EQ(qb::mapi::CopyMessage(msg, drafts_, &copy), S_OK);
    ASSERT_EQ(qb::mapi::DeleteMessage(msg), S_OK);
    ASSERT_TRUE(sink.WaitFor(5));

    struct Expect {
        ULONG type;
        Bytes id, parent, oldId, oldParent;
    };
    const Expect expected[] = {
        {fnevObjectCreated, msg, inbox_, {}, {}},
        {fnevObjectModified, msg, inbox_, {}, {}},
        {fnevObjectMoved, msg, deleted_, msg, inbox_},
        {fnevObjectCopied, copy, drafts_, msg, deleted_},
        {fnevObjectDeleted, msg, deleted_, {}, {}},
    };
    auto seen = sink.Snapshot();
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i].type, expected[i].type) << i;
        EXPECT_EQ(seen[i].objType, MAPI_MESSAGE) << i;
        EXPECT_EQ(seen[i].id, expected[i].id) << i;
        EXPECT_EQ(seen[i].parent, expected[i].parent) << i;
        EXPECT_EQ(seen[i].oldId, expected[i].oldId) << i;
        EXPECT_EQ(seen[i].oldParent, expected[i].oldParent) << i;
        EXPECT_NE(seen[i].thread, std::this_thread::get_id()) << i;
    }
}

// What is changed through a message object (the message, its attachments)
// is notified when the object is saved or let go, all of it in one call, as
// a store notifies a saved message; changes made otherwise, and a deletion
// of many messages, are notified as they are made.
TEST_F(MapiNotify, ChangesThroughAMessageAreNotifiedWhenItIsSavedOrGoes) {
    RecordingSink& sink = NewSink();
    Advise(sink);
    IUnknown* unk = nullptr;
    ULONG type = 0;
    ASSERT_EQ(mdb_->OpenEntry(Cb(outbox_), Eid(outbox_), nullptr, MAPI_MODIFY, &type, &unk), S_OK);
    auto* outbox = static_cast<IMAPIFolder*>(unk);
    IMessage* a = nullptr;
    IMessage* b = nullptr;
    ASSERT_EQ(outbox->CreateMessage(nullptr, 0, &a), S_OK);
    ASSERT_EQ(outbox->CreateMessage(nullptr, 0, &b), S_OK);
    SPropValue status = Long(PR_MSG_STATUS, 0);
    ASSERT_EQ(a->SetProps(1, &status, nullptr), S_OK);
    Bytes ida = EntryIdOf(a), idb = EntryIdOf(b), other;
    // Made outside the objects: heard at once, before anything of theirs.
    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, nullptr, 0, &other), S_OK);
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Snapshot()[0].id, other);
    // Saved: its creation and its change, in one call.
    ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_TRUE(sink.WaitFor(3));
    EXPECT_EQ(sink.calls, 2);
    IAttach* att = nullptr;
    ULONG num = 0;
    ASSERT_EQ(a->CreateAttach(nullptr, 0, &num, &att), S_OK);
    att->Release();
    b->Release();
    ASSERT_TRUE(sink.WaitFor(4));  // b's creation, once b went
    a->Release();
    ASSERT_TRUE(sink.WaitFor(5));  // the attachment changed its message, once a went

    SBinary bins[2] = {{Cb(ida), ida.data()}, {Cb(idb), idb.data()}};
    ENTRYLIST list{2, bins};
    const int callsBefore = sink.calls;
    ASSERT_EQ(outbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    ASSERT_TRUE(sink.WaitFor(7));
    auto seen = sink.Snapshot();
    const ULONG types[] = {fnevObjectCreated, fnevObjectCreated, fnevObjectModified, fnevObjectCreated,
                           fnevObjectModified, fnevObjectDeleted, fnevObjectDeleted};
    const Bytes* ids[] = {&other, &ida, &ida, &idb, &ida, &ida, &idb};
    ASSERT_EQ(seen.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(seen[i].type, types[i]) << i;
        EXPECT_EQ(seen[i].id, *ids[i]) << i;
    }
    EXPECT_EQ(sink.calls, callsBefore + 1);  // the two deletions came in one call
    // A message deleted already makes the next deletion partial.
    EXPECT_EQ(outbox->DeleteMessages(&list, 0, nullptr, 0), MAPI_W_PARTIAL_COMPLETION);
    outbox->Release();
}

// A sink busy with a call hears of the changes made meanwhile in its next
// call, all of them in one batch, in order: the queue of a slow sink drains
// in one go rather than one call per change.
TEST_F(MapiNotify, ChangesMadeWhileASinkIsBusyComeTogetherInItsNextCall) {
    RecordingSink& sink = NewSink();
    std::mutex gate;
    std::condition_variable cv;
    bool entered = false, open = false;
    sink.during = [&] {
        std::unique_lock<std::mutex> lock(gate);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    };
    const ULONG connection = Advise(sink);
    Bytes first, msg;
    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, nullptr, 0, &first), S_OK);
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    SPropValue subject = Str(PR_SUBJECT_W, u"hi");
    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, &subject, 1, &msg), S_OK);
    ASSERT_EQ(qb::mapi::SetMessageProps(msg, &subject, 1), S_OK);
    ASSERT_EQ(qb::mapi::MoveMessage(msg, deleted_), S_OK);
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(sink.WaitFor(4));
    auto seen = sink.Snapshot();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].id, first);
    const ULONG types[] = {fnevObjectCreated, fnevObjectModified, fnevObjectMoved};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i + 1].type, types[i]) << i;
        EXPECT_EQ(seen[i + 1].id, msg) << i;
    }
    EXPECT_EQ(sink.calls, 2);
    // The sink's calls use this test's locals: none may run once it ends.
    EXPECT_EQ(mdb_->Unadvise(connection), S_OK);
}

TEST_F(MapiNotify, RegistrationsHearOnlyTheirEventsAndObjects) {
    Bytes other, otherInbox;
    ASSERT_EQ(qb::mapi::CreateStore(u"Other", u"SMS", &other), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(other, PR_CE_IPM_INBOX_ENTRYID, &otherInbox), S_OK);
    RecordingSink &all = NewSink(), &creations = NewSink(), &outboxOnly = NewSink(), &everyStore = NewSink();
    Advise(all);
    Advise(creations, fnevObjectCreated);
    Advise(outboxOnly, 0x7C, outbox_);
    ULONG sessionConnection = 0;
    ASSERT_EQ(session_->Advise(0, nullptr, 0x7C, &everyStore, &sessionConnection), S_OK);

    Bytes m1, m2, m3;
    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, nullptr, 0, &m1), S_OK);
    ASSERT_EQ(qb::mapi::CreateMessage(outbox_, nullptr, 0, &m2), S_OK);
    ASSERT_EQ(qb::mapi::MoveMessage(m2, drafts_), S_OK);
    ASSERT_EQ(qb::mapi::CreateMessage(otherInbox, nullptr, 0, &m3), S_OK);
    ASSERT_TRUE(everyStore.WaitFor(4));
    ASSERT_TRUE(all.WaitFor(3));
    ASSERT_TRUE(creations.WaitFor(2));
    ASSERT_TRUE(outboxOnly.WaitFor(2));  // created there, moved out of it
    // The last change, in the other store, has reached everyone by now:
    // the store-bound sinks must not have heard it.
    EXPECT_EQ(all.Snapshot().size(), 3u);
    EXPECT_EQ(creations.Snapshot().size(), 2u);
    auto out = outboxOnly.Snapshot();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, m2);
    EXPECT_EQ(out[1].type, fnevObjectMoved);
    EXPECT_EQ(everyStore.Snapshot()[3].id, m3);
    EXPECT_EQ(session_->Unadvise(sessionConnection), S_OK);
    EXPECT_EQ(session_->Unadvise(sessionConnection), MAPI_E_NOT_FOUND);
}

TEST_F(MapiNotify, UnadviseWaitsForTheCallInFlight) {
    RecordingSink &slow = NewSink(), &barrier = NewSink();
    std::mutex gate;
    std::condition_variable cv;
    bool entered = false, open = false;
    slow.during = [&] {
        std::unique_lock<std::mutex> lock(gate);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    };
    ULONG connection = Advise(slow);
    ASSERT_EQ(slow.refs, 1);
    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, nullptr, 0, nullptr), S_OK);
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    // Two threads unadvise the connection: one takes the registration off
    // and waits for the call; the other finds it gone and returns at once.
    // Once that one has returned, the first is known to be waiting, and it
    // must still be waiting.
    std::atomic<int> returned{0};
    HRESULT hr[2] = {E_FAIL, E_FAIL};
    std::vector<std::thread> unadvise;
    for (HRESULT& result : hr) {
        unadvise.emplace_back([&] {
            qb::MachineScope scope(qb::Device());
            result = mdb_->Unadvise(connection);
            ++returned;
        });
    }
    while (returned.load() == 0) std::this_thread::yield();
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(slow.refs, 1);  // not released while its call runs
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    cv.notify_all();
    for (auto& t : unadvise) t.join();
    std::sort(std::begin(hr), std::end(hr));
    EXPECT_EQ(hr[0], MAPI_E_NOT_FOUND);
    EXPECT_EQ(hr[1], S_OK);
    EXPECT_EQ(slow.refs, 0);  // released once the call was over

    // No call after Unadvise: a later change reaches only the barrier.
    slow.during = nullptr;
    Advise(barrier);
    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, nullptr, 0, nullptr), S_OK);
    ASSERT_TRUE(barrier.WaitFor(1));
    EXPECT_EQ(slow.Snapshot().size(), 1u);
}

TEST_F(MapiNotify, UnadviseFromInsideTheCallAndReleaseOfTheStoreEndCalls) {
    RecordingSink &self = NewSink(), &barrier = NewSink(), &dropped = NewSink();
    ULONG connection = 0;
    HRESULT inside = E_FAIL;
    self.during = [&] { inside = mdb_->Unadvise(connection); };
    connection = Advise(self);

    IMsgStore* second = nullptr;
    ASSERT_EQ(session_->OpenMsgStore(0, Cb(store_), Eid(store_), nullptr, 0, &second), S_OK);
    ULONG c2 = 0;
    ASSERT_EQ(second->Advise(0, nullptr, 0x7C, &dropped, &c2), S_OK);
    second->Release();  // its registrations go with it
    EXPECT_EQ(dropped.refs, 0);

    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, nullptr, 0, nullptr), S_OK);
    ASSERT_TRUE(self.WaitFor(1));
    Advise(barrier);
    ASSERT_EQ(qb::mapi::CreateMessage(inbox_, nullptr, 0, nullptr), S_OK);
    ASSERT_TRUE(barrier.WaitFor(1));
    EXPECT_EQ(inside, S_OK);
    EXPECT_EQ(self.Snapshot().size(), 1u);
    EXPECT_EQ(self.refs, 0);
    EXPECT_TRUE(dropped.Snapshot().empty());
}

}  // namespace
