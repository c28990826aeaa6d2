// Contact pictures: the size rule, desktop pictures (files and bytes, JPEG,
// PNG and GIF, libpng's own test picture among them) re-encoded as JPEG at
// the device's resolution, what a picture that cannot be sent leaves to the
// device, and device pictures kept on the desktop.
#include "ContactFixture.h"

#include <ContactPicture.h>
#include <PictureConverter.h>
#include <desktop/imaging.h>
#include <desktop/rapi.h>
#include <qb/faults.h>
#include <qb/imaging.h>
#include <qb/text.h>
#include <win/files.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

namespace {

using qb::imaging::MakeTestPicture;
using qb::imaging::PictureKind;

constexpr const char* kPngTest = "/usr/share/doc/libpng-dev/examples/pngtest.png";

void WriteDesktopFile(const std::u16string& path, const Bytes& bytes) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
}

TEST(PictureSize, FitsInsideTheLargestSideWithTheAspectKeptAndNeverVanishes) {
    struct Case {
        UINT w, h, nw, nh;
    };
    const Case cases[] = {
        {300, 200, 150, 100}, {200, 300, 100, 150}, {640, 480, 150, 113}, {151, 151, 150, 150},
        {151, 100, 150, 99},  {150, 150, 150, 150}, {100, 100, 100, 100}, {1000, 10, 150, 2},
        {1, 1, 1, 1},         {1, 1000, 1, 150},    {100000, 1, 150, 1},  {1, 151, 1, 150},
        {40000, 30000, 150, 113}, {101, 200, 76, 150},  // a portrait's width is rounded, not cut
    };
    for (const Case& c : cases) {
        UINT nw = 0, nh = 0;
        PictureTargetSize(c.w, c.h, &nw, &nh);
        EXPECT_EQ(nw, c.nw) << c.w << " x " << c.h;
        EXPECT_EQ(nh, c.nh) << c.w << " x " << c.h;
    }
}

class ContactPictureTest : public ContactTest {
protected:
    void SetUp() override {
        ContactTest::SetUp();
        Start();
        qb::SetDeviceScreenDpi(192, 131);
        CreateDirectoryW(u"C:\\Pictures", nullptr);
    }
    PacketRead SendContact(const Bytes& id) {
        Bytes packet;
        EXPECT_EQ(Send(Item(id), &packet), RWRN_LAST_PACKET);
        return ReadPacket(packet);
    }
};

TEST_F(ContactPictureTest, DesktopPicturesGoAsJpegsOfTheNewSizeAtTheDevicesResolution) {
    struct Case {
        const char* name;
        Bytes picture;
        bool asFile;
        UINT nw, nh;
    };
    std::vector<Case> cases = {
        {"jpeg 640x480 bytes", MakeTestPicture(PictureKind::Jpeg, 640, 480), false, 150, 113},
        {"png 100x100 file", MakeTestPicture(PictureKind::Png, 100, 100, 1, true), true, 100, 100},
        {"gif 1000x10 file", MakeTestPicture(PictureKind::Gif, 1000, 10, 2), true, 150, 2},
        {"png 2x900 bytes", MakeTestPicture(PictureKind::Png, 2, 900), false, 1, 150},
    };
    // libpng's own test picture, as Debian's libpng-dev ships it.
    if (std::ifstream png{kPngTest, std::ios::binary})
        cases.push_back({"pngtest.png", Bytes(std::istreambuf_iterator<char>(png), {}), true, 91, 69});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.picture.empty());
        std::vector<SPropValue> values = {Text(PR_DISPLAY_NAME_A, c.name)};
        const std::u16string path = u"C:\\Pictures\\" + qb::ToUtf16(c.name);
        const std::string pathA = qb::ToUtf8(path);
        if (c.asFile) {
            WriteDesktopFile(path, c.picture);
            values.push_back(Text(PR_WAB_PICTURE_PATH_A, pathA.c_str()));
        } else {
            values.push_back(Text(PR_WAB_PICTURE_MIME_A, "image/x-anything"));
            values.push_back(Binary(PR_ICON, c.picture));
        }
        const PacketRead out = SendContact(AddContact(values));
        ASSERT_TRUE(out.Has(PIMPR_PICTURE));
        EXPECT_EQ(out.tags.back(), PKT_KEEP_PICTURE);
        EXPECT_EQ(out.values.at(PKT_KEEP_PICTURE).number, 0);
        const Decoded sent = Decode(out.values.at(PIMPR_PICTURE).bytes);
        EXPECT_EQ(sent.container, GUID_ContainerFormatJpeg);
        EXPECT_EQ(sent.width, c.nw);
        EXPECT_EQ(sent.height, c.nh);
        EXPECT_EQ(sent.dpiX, 192.0);
        EXPECT_EQ(sent.dpiY, 131.0);
    }
}

TEST_F(ContactPictureTest, AnAnimationSendsItsFirstFrame) {
    // Frame 0's top-left pixel is colour 0 (red 0, green 255, blue 0); frame
    // 1's is colour 31.
    const Bytes gif = MakeTestPicture(PictureKind::Gif, 20, 20, 2);
    const PacketRead out = SendContact(
        AddContact({Text(PR_WAB_PICTURE_MIME_A, "image/gif"), Binary(PR_ICON, gif)}));
    const Decoded sent = Decode(out.values.at(PIMPR_PICTURE).bytes);
    ASSERT_EQ(sent.width, 20u);
    EXPECT_LT(sent.pixels[2], 20) << "red";
    EXPECT_GT(sent.pixels[1], 235) << "green";
}

TEST_F(ContactPictureTest, APictureThatCannotBeSentLeavesTheDevicesOwnPicture) {
    const Bytes big = MakeTestPicture(PictureKind::Png, 300, 200);
    const Bytes junk(64, 7);
    struct Case {
        const char* name;
        std::vector<SPropValue> values;
        const char* fault;
        LONG keep;
    };
    const std::vector<Case> cases = {
        {"no picture at all", {}, nullptr, 0},
        {"a path to nothing", {Text(PR_WAB_PICTURE_PATH_A, "C:\\Pictures\\missing.jpg")}, nullptr, 1},
        {"bytes that are no picture", {Text(PR_WAB_PICTURE_MIME_A, "image/png"), Binary(PR_ICON, junk)}, nullptr, 1},
        {"bytes without a type", {Binary(PR_ICON, big)}, nullptr, 1},
        {"a scaler that fails", {Text(PR_WAB_PICTURE_MIME_A, "image/png"), Binary(PR_ICON, big)},
         "IWICBitmapScaler::Initialize", 1},
        {"no imaging component", {Text(PR_WAB_PICTURE_MIME_A, "image/png"), Binary(PR_ICON, big)}, "WICImagingFactory", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SPropValue> values = c.values;
        values.push_back(Text(PR_DISPLAY_NAME_A, c.name));
        const Bytes id = AddContact(values);
        if (c.fault) qb::InjectFault(c.fault, static_cast<DWORD>(E_FAIL), 0, -1);
        const PacketRead out = SendContact(id);
        if (c.fault) qb::ClearFault(c.fault);
        EXPECT_FALSE(out.Has(PIMPR_PICTURE)) << "never a corner of the picture";
        EXPECT_EQ(out.values.at(PKT_KEEP_PICTURE).number, c.keep);
        EXPECT_EQ(out.TextOf(PIMPR_FILEAS), c.name) << "the rest of the contact goes";
    }
}

TEST_F(ContactPictureTest, BeforeWindows6NoPictureTravelsAndTheDeviceKeepsItsOwn) {
    qb::Desktop().SetVersion(5, 1);
    IReplStore2* pStore = NewStore();
    ASSERT_EQ(Initialize(pStore), S_OK);
    m_pStore = pStore;
    m_hFolder = OpenFolder(pStore);
    const Bytes jpeg = MakeTestPicture(PictureKind::Jpeg, 32, 32);
    const PacketRead out = SendContact(AddContact({Text(PR_WAB_PICTURE_MIME_A, "image/jpeg"), Binary(PR_ICON, jpeg)}));
    EXPECT_FALSE(out.Has(PIMPR_PICTURE));
    EXPECT_EQ(out.values.at(PKT_KEEP_PICTURE).number, 1);

    CWABItem* pNew = nullptr;
    ASSERT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"Ann").Blob(PIMPR_PICTURE, jpeg).Get(), 0, &pNew), S_OK);
    const Values in = ReadContact(Bytes(pNew->GetEntryId().Bytes(), pNew->GetEntryId().Bytes() + pNew->GetEntryId().Count()));
    EXPECT_EQ(in.count(PR_ICON), 0u);
}

TEST_F(ContactPictureTest, DevicePicturesAreKeptAsTheyComeUnlessTheContactHasItsOwn) {
    const Bytes jpeg = MakeTestPicture(PictureKind::Jpeg, 48, 32);
    // A new contact keeps the device's bytes with their type.
    CWABItem* pNew = nullptr;
    ASSERT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"Ann").Blob(PIMPR_PICTURE, jpeg).Get(), 0, &pNew), S_OK);
    const Bytes ann(pNew->GetEntryId().Bytes(), pNew->GetEntryId().Bytes() + pNew->GetEntryId().Count());
    Values in = ReadContact(ann);
    EXPECT_EQ(in[PR_ICON].bytes, jpeg);
    EXPECT_EQ(in[PR_WAB_PICTURE_MIME_A].text, "image/jpeg");

    // One whose device picture cannot be read keeps the rest of its update.
    const Bytes cy = AddContact({Text(PR_DISPLAY_NAME_A, "Cy")});
    ASSERT_EQ(Receive(Item(cy), DevicePacket().Text(PIMPR_FILEAS, u"Cy D").Blob(PIMPR_PICTURE, Bytes(40, 1)).Get()),
              S_OK);
    in = ReadContact(cy);
    EXPECT_EQ(in[PR_DISPLAY_NAME_A].text, "Cy D");
    EXPECT_EQ(in.count(PR_ICON), 0u);
}

// What the device's packets do to the desktop's picture, and what the
// desktop sends then. The device's change of the picture travels: its new
// picture replaces the desktop's, its deletion deletes it, whether the
// desktop got the picture from the device or has its own (the note of what
// the desktop sent last tells a device that changed it from one that did
// not). A picture the desktop got from the device is not sent back: the
// device keeps its original (no bytes travel). The desktop's own stays while
// the device holds what was sent, and where the device's could not travel;
// a contact of the desktop's own with no note yet (an older version sent it)
// keeps its picture and sends it again. A device picture the desktop could
// not store, or that no packet had room for, stays on the device.
TEST_F(ContactPictureTest, TheDevicesChangeOfAPictureTravelsAndTheDevicesOwnIsNotSentBack) {
    const Bytes tiny = MakeTestPicture(PictureKind::Jpeg, 1, 1);
    const Bytes wide = MakeTestPicture(PictureKind::Jpeg, 151, 100);
    const Bytes own = MakeTestPicture(PictureKind::Png, 20, 20);
    const Bytes junk(64, 7);  // no picture the imaging component reads
    WriteDesktopFile(u"C:\\Pictures\\own.png", own);
    Bytes omitted(4);
    for (int i = 0; i < 4; ++i) omitted[i] = static_cast<BYTE>(PIMPR_PICTURE >> (8 * i));

    enum class Packet { Picture, Junk, None, LeftOut, AsHeld };
    struct Case {
        const char* what;
        std::function<Bytes()> contact;
        Packet packet;
        std::optional<Bytes> icon;  // the desktop's bytes afterwards
        bool path;                  // its picture file afterwards
        LONG keep;                  // then the desktop's packet:
        bool sent;                  //   its keep flag and whether it sends a picture
        bool notified;              // the contact goes back at once
    };
    Bytes held;  // what the device holds as far as the desktop knows (AsHeld)
    auto fromDevice = [&](const Bytes& picture) {
        return [&, picture] {
            CWABItem* pNew = nullptr;
            EXPECT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"x").Blob(PIMPR_PICTURE, picture).Get(), 0,
                              &pNew),
                      S_OK);
            return Bytes(pNew->GetEntryId().Bytes(), pNew->GetEntryId().Bytes() + pNew->GetEntryId().Count());
        };
    };
    auto onDesktop = [&](std::vector<SPropValue> values) { return [&, values] { return AddContact(values); }; };
    // A picture of the desktop's own that went to the device.
    auto sentFromDesktop = [&](std::vector<SPropValue> values) {
        return [&, values] {
            const Bytes id = AddContact(values);
            const PacketRead out = SendContact(id);
            held = out.Has(PIMPR_PICTURE) ? out.values.at(PIMPR_PICTURE).bytes : Bytes();
            EXPECT_FALSE(held.empty());
            return id;
        };
    };
    auto changedOnDesktop = [&] {
        const Bytes id = fromDevice(tiny)();
        ChangeContact(id, {Binary(PR_ICON, own)});
        held = tiny;  // the device still holds its own
        return id;
    };
    auto unstored = [&] {
        const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "x")});
        EXPECT_EQ(Receive(Item(id), DevicePacket().Text(PIMPR_FILEAS, u"x").Blob(PIMPR_PICTURE, junk).Get()), S_OK);
        return id;
    };
    const std::vector<SPropValue> ownBytes = {Text(PR_WAB_PICTURE_MIME_A, "image/png"), Binary(PR_ICON, own)};
    const std::vector<SPropValue> ownFile = {Text(PR_WAB_PICTURE_PATH_A, "C:\\Pictures\\own.png")};
    const std::vector<Case> cases = {
        {"the device's, replaced there", fromDevice(tiny), Packet::Picture, wide, false, 1, false, false},
        {"the device's, deleted there", fromDevice(tiny), Packet::None, std::nullopt, false, 0, false, false},
        {"the device's, replaced by one the desktop cannot read", fromDevice(tiny), Packet::Junk, std::nullopt,
         false, 1, false, false},
        {"the device's, left out of a full packet", fromDevice(tiny), Packet::LeftOut, tiny, false, 1, false, false},
        {"none, the device's cannot be read", onDesktop({Text(PR_DISPLAY_NAME_A, "x")}), Packet::Junk, std::nullopt,
         false, 1, false, false},
        {"none, the device's left out", onDesktop({Text(PR_DISPLAY_NAME_A, "x")}), Packet::LeftOut, std::nullopt,
         false, 1, false, false},
        {"none, the unreadable one deleted there", unstored, Packet::None, std::nullopt, false, 0, false, false},
        {"the desktop's own bytes, the device holds them as sent", sentFromDesktop(ownBytes), Packet::AsHeld, own,
         false, 0, true, false},
        {"the desktop's own bytes, replaced there", sentFromDesktop(ownBytes), Packet::Picture, wide, false, 1, false,
         false},
        {"the desktop's own bytes, deleted there", sentFromDesktop(ownBytes), Packet::None, std::nullopt, false, 0,
         false, false},
        {"the desktop's own bytes, left out there", sentFromDesktop(ownBytes), Packet::LeftOut, own, false, 0, true,
         false},
        {"the desktop's own bytes, one there the desktop cannot read", sentFromDesktop(ownBytes), Packet::Junk,
         std::nullopt, false, 1, false, false},
        {"a picture file of the desktop's, as sent", sentFromDesktop(ownFile), Packet::AsHeld, std::nullopt, true, 0,
         true, false},
        {"a picture file of the desktop's, replaced there", sentFromDesktop(ownFile), Packet::Picture, wide, false, 1,
         false, false},
        {"the desktop's own, never noted as sent", onDesktop(ownBytes), Packet::Picture, own, false, 0, true, true},
        {"a type without bytes on the desktop", onDesktop({Text(PR_WAB_PICTURE_MIME_A, "image/png")}),
         Packet::Picture, std::nullopt, false, 0, false, true},
        {"the device's, changed on the desktop, unchanged there", changedOnDesktop, Packet::AsHeld, own, false, 0,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes id = c.contact();
        DevicePacket packet;
        packet.Text(PIMPR_FILEAS, u"x");
        if (c.packet == Packet::Picture) packet.Blob(PIMPR_PICTURE, wide);
        if (c.packet == Packet::AsHeld) packet.Blob(PIMPR_PICTURE, held);
        if (c.packet == Packet::Junk) packet.Blob(PIMPR_PICTURE, junk);
        if (c.packet == Packet::LeftOut) packet.Blob(PKT_OMITTED_PROPS, omitted);
        const size_t before = m_pNotify->m_items.size();
        ASSERT_EQ(Receive(Item(id), packet.Get()), S_OK);
        EXPECT_EQ(m_pNotify->m_items.size() - before, c.notified ? 1u : 0u);
        Values now = ReadContact(id);
        ASSERT_EQ(now.count(PR_ICON), c.icon ? 1u : 0u);
        if (c.icon) {
            EXPECT_EQ(now[PR_ICON].bytes, *c.icon);
        }
        if (c.icon == wide) {
            EXPECT_EQ(now[PR_WAB_PICTURE_MIME_A].text, "image/jpeg");
        }
        if (!c.icon && !c.path && c.packet != Packet::Picture) {
            EXPECT_EQ(now.count(PR_WAB_PICTURE_MIME_A), 0u);
        }
        EXPECT_EQ(now.count(PR_WAB_PICTURE_PATH_A), c.path ? 1u : 0u);

        const PacketRead out = SendContact(id);
        EXPECT_EQ(out.values.at(PKT_KEEP_PICTURE).number, c.keep);
        EXPECT_EQ(out.Has(PIMPR_PICTURE), c.sent);
    }
}

// A contact changed on both sides: the manager asks the provider about the
// conflict, and then hands it the winner's version, the device's packet or
// the request for the desktop's. The winner's picture is what both sides
// end with: the device that lost gets the picture the desktop got from it
// back, bytes and all (it is told to take it); the desktop that lost takes
// the device's picture even when only the desktop changed its own, and
// keeps its own only when neither side changed it.
TEST_F(ContactPictureTest, TheWinnerOfAConflictDecidesThePictureOnBothSides) {
    const Bytes tiny = MakeTestPicture(PictureKind::Jpeg, 1, 1);
    const Bytes wide = MakeTestPicture(PictureKind::Jpeg, 151, 100);
    const Bytes own = MakeTestPicture(PictureKind::Png, 20, 20);
    const Bytes other = MakeTestPicture(PictureKind::Png, 24, 20);
    auto conflict = [&](CWABItem* pItem) {
        CONFINFO info = {};
        info.cbStruct = sizeof info;
        info.hFolder = m_hFolder;
        info.hLocalItem = pItem->Handle();
        info.hRemoteItem = pItem->Handle();
        m_pStore->GetConflictInfo(&info);
    };
    auto fromDevice = [&](const Bytes& picture) {
        CWABItem* pNew = nullptr;
        EXPECT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"x").Blob(PIMPR_PICTURE, picture).Get(), 0, &pNew),
                  S_OK);
        return Bytes(pNew->GetEntryId().Bytes(), pNew->GetEntryId().Bytes() + pNew->GetEntryId().Count());
    };
    auto sentFromDesktop = [&](Bytes* sent) {
        const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "x"), Text(PR_WAB_PICTURE_MIME_A, "image/png"),
                                     Binary(PR_ICON, own)});
        *sent = SendContact(id).values[PIMPR_PICTURE].bytes;
        return id;
    };

    // The desktop wins over a device that replaced the picture it got from
    // the desktop: the device is told to take the desktop's bytes back; a
    // later packet again leaves the device its own.
    Bytes id = fromDevice(tiny);
    ChangeContact(id, {Text(PR_NICKNAME_A, "desk")});
    conflict(Item(id));
    PacketRead out = SendContact(id);
    EXPECT_EQ(out.values.at(PKT_KEEP_PICTURE).number, 0);
    ASSERT_TRUE(out.Has(PIMPR_PICTURE));
    EXPECT_EQ(out.values.at(PIMPR_PICTURE).bytes, tiny);
    EXPECT_FALSE(SendContact(id).Has(PIMPR_PICTURE));

    // The device wins.
    struct Case {
        const char* what;
        bool fromDevice;     // the picture came from the device (`tiny`), else the desktop's own was sent
        bool deskPicture;    // the desktop user changed the picture too (else only the nickname)
        bool deviceChanged;  // the device sends `wide`, else what it holds
        bool ownStays;       // the desktop keeps `own`, else takes the device's
    };
    const Case cases[] = {
        {"the device changed the picture the desktop got from it", true, false, true, false},
        {"the device changed the desktop's own", false, false, true, false},
        {"only the desktop changed its own", false, true, false, false},
        {"neither changed the desktop's own", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes held = tiny;  // what the device holds, unchanged
        id = c.fromDevice ? fromDevice(tiny) : sentFromDesktop(&held);
        std::vector<SPropValue> edit = {Text(PR_NICKNAME_A, "desk")};
        if (c.deskPicture) edit.push_back(Binary(PR_ICON, other));
        ChangeContact(id, edit);
        conflict(Item(id));
        const Bytes device = c.deviceChanged ? wide : held;
        ASSERT_EQ(Receive(Item(id), DevicePacket().Text(PIMPR_FILEAS, u"x").Blob(PIMPR_PICTURE, device).Get()), S_OK);
        Values now = ReadContact(id);
        EXPECT_EQ(now[PR_ICON].bytes, c.ownStays ? own : device);
        EXPECT_EQ(now.count(PR_NICKNAME_A), 0u) << "the device's version, whole";
    }
}

// The note that the device holds a picture the desktop could not read ends
// once a picture of the desktop's own went to the device (it replaced the
// device's): the note then says what was sent. When the desktop user then
// deletes theirs, the device's copy of it goes too, where the old note used
// to make the device keep it (and it came back to the desktop at the
// device's next edit). Noting what was sent is no change of the desktop's to
// carry: the item takes the time of that save, and a second packet of the
// same picture writes nothing.
TEST_F(ContactPictureTest, APictureOfTheDesktopsOwnSentEndsTheNoteOfOneItCouldNotRead) {
    const Bytes own = MakeTestPicture(PictureKind::Png, 20, 20);
    const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "x")});
    ASSERT_EQ(Receive(Item(id), DevicePacket().Text(PIMPR_FILEAS, u"x").Blob(PIMPR_PICTURE, Bytes(64, 7)).Get()),
              S_OK);
    const Bytes unstored = ReadContact(id)[PR_QB_DEVICE_PICTURE].bytes;
    ASSERT_FALSE(unstored.empty());
    EXPECT_EQ(SendContact(id).values.at(PKT_KEEP_PICTURE).number, 1) << "the device keeps what the desktop cannot read";

    ChangeContact(id, {Text(PR_WAB_PICTURE_MIME_A, "image/png"), Binary(PR_ICON, own)});
    CWABItem* pItem = Item(id);
    Bytes packet;
    ASSERT_EQ(Send(pItem, &packet), RWRN_LAST_PACKET);
    const PacketRead sent = ReadPacket(packet);
    EXPECT_TRUE(sent.Has(PIMPR_PICTURE));
    EXPECT_EQ(sent.values.at(PKT_KEEP_PICTURE).number, 0);
    EXPECT_NE(ReadContact(id)[PR_QB_DEVICE_PICTURE].bytes, unstored);
    const FILETIME now = Modified(id);
    EXPECT_EQ(CompareFileTime(&pItem->GetModified(), &now), 0);
    ASSERT_EQ(Send(pItem, &packet), RWRN_LAST_PACKET);
    const FILETIME again = Modified(id);
    EXPECT_EQ(CompareFileTime(&now, &again), 0) << "the same note again is no save";

    ChangeContact(id, {}, {PR_ICON, PR_WAB_PICTURE_MIME_A});
    const PacketRead after = SendContact(id);
    EXPECT_EQ(after.values.at(PKT_KEEP_PICTURE).number, 0);
    EXPECT_FALSE(after.Has(PIMPR_PICTURE));
}

}  // namespace
