// Contact packets: the exact bytes the device writes, reading them back, and
// what a desktop packet does to a contact that has more than it says; the
// category merge of tasks and appointments.
#include "ItemPacket.h"
#include "PimPacket.h"
#include "packet_bytes.h"
#include "tessaril_util.h"

#include <qb/faults.h>
#include <qb/text.h>

#include <cstring>
#include <functional>

namespace {

using namespace tstest;

constexpr FILETIME kBirthday = {0x12345678, 0x01D00000};

// A stream whose reads fail after the first: storage that cannot be read to
// its end. The rest is the stream it wraps.
class CFailingStream : public IStream {
public:
    explicit CFailingStream(IStream* inner) : m_inner(inner) {}
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --m_cRef;
        if (n == 0) {
            m_inner->Release();
            delete this;
        }
        return n;
    }
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (m_reads++ == 0) return m_inner->Read(pv, cb, pcbRead);
        if (pcbRead) *pcbRead = 0;
        return STG_E_ACCESSDENIED;
    }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcb) override { return m_inner->Write(pv, cb, pcb); }
    STDMETHODIMP Seek(LARGE_INTEGER d, DWORD o, ULARGE_INTEGER* p) override { return m_inner->Seek(d, o, p); }
    STDMETHODIMP SetSize(ULARGE_INTEGER n) override { return m_inner->SetSize(n); }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD f) override { return m_inner->Commit(f); }
    STDMETHODIMP Revert() override { return m_inner->Revert(); }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* st, DWORD f) override { return m_inner->Stat(st, f); }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    virtual ~CFailingStream() = default;
    IStream* m_inner;
    ULONG m_cRef = 1;
    int m_reads = 0;
};

// A Pocket Outlook item whose streams cannot be read to their end.
class CFailingStreamItem : public IItem {
public:
    explicit CFailingStreamItem(IItem* inner) : m_inner(inner) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return m_inner->QueryInterface(iid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { return m_inner->GetTypeInfoCount(n); }
    STDMETHODIMP GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override { return m_inner->GetTypeInfo(i, l, t); }
    STDMETHODIMP GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override {
        return m_inner->GetIDsOfNames(r, n, c, l, d);
    }
    STDMETHODIMP Invoke(DISPID d, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) override {
        return m_inner->Invoke(d, r, l, f, p, v, e, a);
    }
    STDMETHODIMP GetProps(const CEPROPID* ids, ULONG f, WORD n, CEPROPVAL** v, ULONG* cb, HANDLE h) override {
        return m_inner->GetProps(ids, f, n, v, cb, h);
    }
    STDMETHODIMP SetProps(ULONG f, WORD n, CEPROPVAL* v) override { return m_inner->SetProps(f, n, v); }
    STDMETHODIMP Save() override { return m_inner->Save(); }
    STDMETHODIMP Delete() override { return m_inner->Delete(); }
    STDMETHODIMP OpenProperty(CEPROPID id, DWORD mode, IStream** stream) override {
        const HRESULT hr = m_inner->OpenProperty(id, mode, stream);
        if (SUCCEEDED(hr) && *stream && mode == GENERIC_READ) *stream = new CFailingStream(*stream);
        return hr;
    }
    STDMETHODIMP get_Oid(CEOID* oid) override { return m_inner->get_Oid(oid); }
    STDMETHODIMP get_DefaultItemType(int* type) override { return m_inner->get_DefaultItemType(type); }

private:
    IItem* m_inner;
};


class PimPacket : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp2,
                                   reinterpret_cast<void**>(&app_)),
                  S_OK);
        ASSERT_EQ(app_->Logon(0), S_OK);
    }
    void TearDown() override {
        if (app_) {
            app_->Logoff();
            app_->Release();
        }
        DeviceTest::TearDown();
    }
    IItem* Item(CEOID oid) {
        IItem* item = nullptr;
        EXPECT_EQ(app_->GetItemFromOidEx(oid, 0, &item), S_OK);
        return item;
    }
    // The contact's packet as the handler makes it: what it has no room for
    // is named at its end.
    std::vector<BYTE> Serialize(CEOID oid, bool failingStreams = false) {
        IItem* item = Item(oid);
        CFailingStreamItem failing(item);
        CPacketBuffer packet;
        EXPECT_NE(ResetPacket(&packet, 64), nullptr);
        WriteItemPacket(failingStreams ? &failing : item, ITEMKIND_CONTACT, &packet);
        item->Release();
        return std::vector<BYTE>(packet.m_pStart, packet.m_pStart + PacketSize(&packet));
    }
    // Applies a whole packet (its kind first) to an item and saves it.
    DWORD Parse(IItem* item, const std::vector<BYTE>& packet) {
        EXPECT_TRUE(PacketIsComplete(packet.data(), static_cast<UINT>(packet.size())));
        CPacketReader reader;
        BeginReadPacket(&reader, packet.data(), static_cast<UINT>(packet.size()));
        DWORD tag = 0;
        EXPECT_NE(ReadProperty(&reader, &tag), nullptr);
        EXPECT_EQ(tag, PKT_ITEM_KIND);
        DWORD echoes = 0;
        HRESULT saved = E_FAIL;
        ParseItem(item, ITEMKIND_CONTACT, g_ContactTags, &reader, &echoes, &saved);
        EXPECT_EQ(saved, S_OK);
        return echoes;
    }
    bool HasProp(CEOID oid, CEPROPID prop, std::vector<BYTE>* bytes = nullptr) {
        std::vector<BYTE> b;
        bool has = qb::poom::ReadItemProp(oid, prop, &b) == S_OK;
        if (bytes) *bytes = b;
        return has;
    }

    IPOutlookApp2* app_ = nullptr;
};

TEST_F(PimPacket, SmallContactHasTheseExactBytesAndReadsBackAsTheSameContact) {
    const CEOID oid = Contact({RecText(PIMPR_FIRST_NAME, u"Ann"), RecText(PIMPR_LAST_NAME, u"Lee"),
                               RecText(PIMPR_EMAIL1_ADDRESS, u"ann@x.org"), RecTime(PIMPR_BIRTHDAY, kBirthday)});
    // Kind first, then the table properties the contact has, in table order;
    // no picture.
    const std::vector<BYTE> expected = PacketBytes()
                                           .U32(0x60020003, 0)
                                           .Text(0x0082001F, u"Ann")
                                           .Text(0x0084001F, u"Lee")
                                           .Text(0x0090001F, u"ann@x.org")
                                           .FileTime(0x00F00040, kBirthday)
                                           .Bytes();
    const std::vector<BYTE> packet = Serialize(oid);
    EXPECT_EQ(packet, expected);

    IDispatch* created = nullptr;
    ASSERT_EQ(app_->CreateItem(olContactItem, &created), S_OK);
    IItem* copy = nullptr;
    ASSERT_EQ(created->QueryInterface(IID_IItem, reinterpret_cast<void**>(&copy)), S_OK);
    created->Release();
    Parse(copy, packet);
    CEOID copyOid = 0;
    ASSERT_EQ(copy->get_Oid(&copyOid), S_OK);
    copy->Release();
    ASSERT_NE(copyOid, 0u);
    EXPECT_EQ(Serialize(copyOid), expected);
}

TEST_F(PimPacket, DesktopPacketDeletesWhatItLacksAndHandlesThePictureAsItSays) {
    std::vector<BYTE> picture = {1, 2, 3, 4, 5};
    std::vector<BYTE> newPicture = {9, 8, 7};
    struct Case {
        const char* what;
        bool keepTag;
        DWORD keep;
        bool sendPicture;
        DWORD echoes;
        std::vector<BYTE> pictureAfter;  // empty: none
    } cases[] = {
        {"no picture, no keep: the picture is emptied", false, 0, false, 2, {}},
        {"keep 1: the picture stays", true, 1, false, 1, picture},
        {"keep 0 with a picture: it is written", true, 0, true, 2, newPicture},
        {"keep 1 with a picture carried along: the contact keeps its own", true, 1, true, 1, picture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CEOID oid = Contact({RecText(PIMPR_FIRST_NAME, u"Ann"), RecText(PIMPR_NICKNAME, u"Annie"),
                                   RecTime(PIMPR_BIRTHDAY, kBirthday), RecBlob(PIMPR_PICTURE, picture)});
        PacketBytes p;
        p.U32(0x60020003, 0).Text(0x0082001F, u"Anne");
        if (c.sendPicture) p.Blob(0x00FF0064, newPicture);
        if (c.keepTag) p.U32(0x6005000B, c.keep);
        IItem* item = Item(oid);
        EXPECT_EQ(Parse(item, p.Bytes()), c.echoes);
        item->Release();

        std::vector<BYTE> first, pic;
        ASSERT_TRUE(HasProp(oid, PIMPR_FIRST_NAME, &first));
        EXPECT_EQ(first, Utf16Bytes(u"Anne"));
        EXPECT_FALSE(HasProp(oid, PIMPR_NICKNAME));
        EXPECT_FALSE(HasProp(oid, PIMPR_BIRTHDAY));
        EXPECT_EQ(HasProp(oid, PIMPR_PICTURE, &pic), !c.pictureAfter.empty());
        EXPECT_EQ(pic, c.pictureAfter);
    }

    // A contact made anew (the device lost its store) has no picture to
    // keep: the one the packet carries along is its picture.
    IDispatch* created = nullptr;
    ASSERT_EQ(app_->CreateItem(olContactItem, &created), S_OK);
    IItem* made = nullptr;
    ASSERT_EQ(created->QueryInterface(IID_IItem, reinterpret_cast<void**>(&made)), S_OK);
    created->Release();
    EXPECT_EQ(Parse(made, PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Anne").Blob(0x00FF0064, newPicture)
                              .U32(0x6005000B, 1).Bytes()),
              2u);
    CEOID madeOid = 0;
    ASSERT_EQ(made->get_Oid(&madeOid), S_OK);
    made->Release();
    std::vector<BYTE> pic;
    ASSERT_TRUE(HasProp(madeOid, PIMPR_PICTURE, &pic));
    EXPECT_EQ(pic, newPicture);
}

TEST_F(PimPacket, PictureTravelsWholeAndOneTooLargeForAPacketIsLeftOutAndNamed) {
    std::vector<BYTE> picture(2048);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<BYTE>(i * 7);
    CEOID oid = Contact({RecText(PIMPR_LAST_NAME, u"Lee"), RecBlob(PIMPR_PICTURE, picture)});
    EXPECT_EQ(Serialize(oid),
              PacketBytes().U32(0x60020003, 0).Text(0x0084001F, u"Lee").Blob(0x00FF0064, picture).Bytes());

    // Too large for any packet, or for what the body left of this one: the
    // packet names it, so that the desktop does not take it for deleted.
    std::vector<BYTE> huge(PACKET_MAX_SIZE);
    oid = Contact({RecText(PIMPR_LAST_NAME, u"Lee"), RecBlob(PIMPR_PICTURE, huge)});
    EXPECT_EQ(Serialize(oid),
              PacketBytes().U32(0x60020003, 0).Text(0x0084001F, u"Lee").Omitted({0x00FF0064}).Bytes());
    const std::u16string body(100000, u'b');
    std::vector<BYTE> large(100000, 5);
    oid = Contact({RecText(PIMPR_BODY_TEXT, body.c_str()), RecBlob(PIMPR_PICTURE, large)});
    EXPECT_EQ(Serialize(oid), PacketBytes().U32(0x60020003, 0).Text(0x101F001F, body).Omitted({0x00FF0064}).Bytes());

    // A picture the contact holds but that cannot be read is named as left
    // out, never sent cut short nor left out unnamed (which the desktop
    // would take for its deletion).
    oid = Contact({RecText(PIMPR_LAST_NAME, u"Lee"), RecBlob(PIMPR_PICTURE, picture)});
    const std::vector<BYTE> unread = PacketBytes().U32(0x60020003, 0).Text(0x0084001F, u"Lee").Omitted({0x00FF0064}).Bytes();
    {
        qb::ScopedFault cannotOpen("IItem::OpenProperty", static_cast<DWORD>(STG_E_ACCESSDENIED));
        EXPECT_EQ(Serialize(oid), unread) << "the stream cannot be opened";
    }
    EXPECT_EQ(Serialize(oid, true), unread) << "a read fails after the first 1,024 bytes";
}

// What a desktop packet could not carry stays on the device: a value the
// packet names as left out, and a value the device's own packet leaves out
// of the contact as stored (the desktop never saw it, so its packet neither
// deletes nor replaces it): one too large for any packet, one of two that
// fit a packet only apart, a picture that cannot be read. Where a packet
// used to delete everything it lacked, and a value that fits a packet alone
// counted as sent.
TEST_F(PimPacket, WhatTheDesktopsPacketCouldNotCarryStays) {
    const std::u16string tooLarge(140000, u'n');  // 280,002 bytes as a packet value
    const std::u16string half(100000, u'h');      // 200,002 bytes: fits alone
    const std::u16string street(40000, u's');     // 80,002 bytes, before the body in the table
    const std::vector<BYTE> picture = {1, 2, 3, 4, 5};
    struct Case {
        const char* what;
        const std::u16string* body;
        std::function<void(PacketBytes&)> extra;
        std::function<void()> arm;  // a failure armed while the packet is applied
        bool nickname, street, picture;
        DWORD echoes;
    } cases[] = {
        {"nothing named: what the packet lacks goes", &tooLarge, [](PacketBytes&) {}, {}, false, false, false, 2},
        {"the nickname and the picture named", &tooLarge,
         [](PacketBytes& p) { p.Omitted({0x0086001F, 0x00FF0064}); }, {}, true, false, true, 1},
        {"a body of the packet's own", &tooLarge,
         [](PacketBytes& p) { p.Text(0x101F001F, u"short").Omitted({0x00FF0064}); }, {}, false, false, true, 1},
        {"a body that fits only without the street", &half, [](PacketBytes&) {}, {}, false, false, false, 2},
        {"a picture that cannot be read here", &tooLarge, [](PacketBytes&) {},
         [] { qb::InjectFault("IItem::OpenProperty", static_cast<DWORD>(STG_E_ACCESSDENIED)); }, false, false, true,
         1},
        {"no memory to learn what the device's packet leaves out: nothing the packet lacks goes", &half,
         [](PacketBytes&) {}, [] { SetPacketReallocForTesting([](void*, size_t) -> void* { return nullptr; }); }, true,
         true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> pic = picture;
        std::vector<CEPROPVAL> values = {RecText(PIMPR_FIRST_NAME, u"Ann"), RecText(PIMPR_NICKNAME, u"Annie"),
                                         RecText(PIMPR_BODY_TEXT, c.body->c_str()), RecBlob(PIMPR_PICTURE, pic)};
        if (c.body == &half) values.push_back(RecText(PIMPR_HOME_ADDRESS_STREET, street.c_str()));
        const CEOID oid = Contact(values);
        PacketBytes p;
        p.U32(0x60020003, 0).Text(0x0082001F, u"Anne");
        c.extra(p);
        p.U32(0x6005000B, 0);
        const std::vector<BYTE> bytes = p.Bytes();
        IItem* item = Item(oid);
        if (c.arm) c.arm();
        EXPECT_EQ(Parse(item, bytes), c.echoes);
        SetPacketReallocForTesting(nullptr);
        qb::ClearFaults();
        item->Release();

        std::vector<BYTE> value;
        ASSERT_TRUE(HasProp(oid, PIMPR_BODY_TEXT, &value)) << "never sent whole: it stays";
        EXPECT_EQ(value.size(), 2 * c.body->size());
        EXPECT_EQ(HasProp(oid, PIMPR_NICKNAME), c.nickname);
        EXPECT_EQ(HasProp(oid, PIMPR_HOME_ADDRESS_STREET), c.street);
        EXPECT_EQ(HasProp(oid, PIMPR_PICTURE, &value), c.picture);
        if (c.picture) {
            EXPECT_EQ(value, picture);
        }
        ASSERT_TRUE(HasProp(oid, PIMPR_FIRST_NAME, &value));
        EXPECT_EQ(value, Utf16Bytes(u"Anne"));
    }
}

TEST(PacketIsComplete, OnlyAPacketHoldingEveryAnnouncedPropertyWhole) {
    const std::vector<BYTE> two = PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Ann").Bytes();
    std::vector<BYTE> countThree = two;
    countThree[0] = 3;
    const std::vector<BYTE> cutText(two.begin(), two.end() - 2);  // the text loses its NUL
    std::vector<BYTE> hugeCount = two;
    std::memset(hugeCount.data(), 0xFF, 4);
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        bool complete;
    } cases[] = {
        {"two of two", two, true},
        {"only the count", {0, 0, 0, 0}, true},
        {"shorter than a count", {1, 0}, false},
        {"count 3, two present", countThree, false},
        {"a text without its NUL", cutText, false},
        {"a count of 2^32-1", hugeCount, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PacketIsComplete(c.bytes.data(), static_cast<UINT>(c.bytes.size())), c.complete) << c.what;
}

}  // namespace

namespace {

// Categories merge as sets of names: the packet's names join the item's
// own; an item's name goes only when the packet's replaced list names it
// and the packet does not; the result comes out in the user's collation
// order, each name once, so a list sent again never grows.
TEST(MergeCategories, MergesSetsOfNamesAndDropsOnlyWhatTheSenderRemoved) {
    struct Case {
        const char16_t* replaced;
        const char16_t* device;
        const char16_t* packet;
        const char16_t* merged;  // empty: E_FAIL
        BOOL holdsMore;          // the merged list keeps a name the packet lacks
    } cases[] = {
        {u"", u"Work, Home", u"Private", u"Home,Private,Work", TRUE},
        {u"Home", u"Work, Home", u"Private", u"Private,Work", TRUE},
        {u"", u"Work, Home", u"", u"Home,Work", TRUE},
        {u"Private", u"Private", u"Private", u"Private", FALSE},  // the packet's own name is never replaced away
        {u",,Home,,", u"Home,,Work", u"", u"Work", TRUE},          // consecutive commas give no name
        {u" Home", u"Home", u"x", u"x", FALSE},                    // white space before a name is no part of it
        {u"", u"work,Work", u"WORK", u"work,Work,WORK", TRUE},     // case counts
        {u"", u"b,a", u"a", u"a,b", TRUE},                         // each name once
        {u"Work", u"Work", u"", u"", FALSE},
        {u"", u"", u"", u"", FALSE},
        // The same list sent back, again and again: nothing doubles.
        {u"", u"Home,Work", u"Home,Work", u"Home,Work", FALSE},
        {u"Home,Work", u"Home,Work", u"Work, Home", u"Home,Work", FALSE},
        // A list doubled before is taken as its names.
        {u"Home,Work", u"Home,Home,Work,Work", u"Home,Work", u"Home,Work", FALSE},
        // The sender removed Work and added Travel; the device's own Gym stays.
        {u"Home,Work", u"Gym,Home,Work", u"Home,Travel", u"Gym,Home,Travel", TRUE},
        // Every name removed.
        {u"Home,Work", u"Home,Work", u"", u"", FALSE},
    };
    for (const Case& c : cases) {
        std::u16string merged = u"left";
        BOOL holdsMore = 2;
        HRESULT hr = MergeCategories(&merged, c.replaced, c.device, c.packet, &holdsMore);
        EXPECT_EQ(merged, c.merged) << qb::ToUtf8(c.device) << " + " << qb::ToUtf8(c.packet);
        EXPECT_EQ(hr, merged.empty() ? E_FAIL : S_OK);
        EXPECT_EQ(holdsMore, c.holdsMore) << qb::ToUtf8(c.device) << " + " << qb::ToUtf8(c.packet);
    }
    // 1,000 names travel back and forth without growing.
    std::u16string thousand;
    for (int i = 0; i < 1000; ++i) thousand += (i ? u"," : u"") + qb::ToUtf16("Category " + std::to_string(i));
    std::u16string once, twice;
    ASSERT_EQ(MergeCategories(&once, u"", thousand, thousand), S_OK);
    ASSERT_EQ(MergeCategories(&twice, thousand, once, once), S_OK);
    EXPECT_EQ(once.size(), thousand.size());
    EXPECT_EQ(twice, once);
}

}  // namespace
