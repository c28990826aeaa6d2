/*
 * Supplies the contacts tests with their world and the helpers that act on it. SetUp installs and
 * opens the address book, pairs a device and opens the manager; Start then creates the store,
 * folder and handler that Item, Send and Receive rely on, so a test calls it before them. Contacts
 * are made, changed and read through the fixture's own address-book connection, apart from the
 * provider's, while DevicePacket and ReadPacket build and take apart the packets exchanged with
 * the handler. TearDown releases the fixture's connection and then checks that no address-book
 * object or buffer is left.
 */
#include "ContactFixture.h"

#include <ContactPacketReader.h>
#include <WABHandler.h>
#include <ProviderModule.h>

#include <desktop/cesvc.h>
#include <desktop/imaging.h>
#include <desktop/rapi.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/text.h>
#include <qb/ui_script.h>
#include <qb/wab.h>
#include <win/registry.h>

#include <cstring>

// ---- Values ----------------------------------------------------------------------------------

std::string Utf8(const std::u16string& text) { return qb::ToUtf8(text); }

// Joins the halves into one comparable number: high 1 and low 2 give 0x100000002. The widening
// cast must come before the shift, or the high half would be lost.
ULONGLONG FileTimeValue(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// Bytes that no decoder accepts give a Decoded with zero sizes and no pixels, not a test failure,
// so the caller checks the fields.
Decoded Decode(const Bytes& bytes) {
    Decoded d;
    IWICImagingFactory* factory = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    IWICStream* stream = nullptr;
    factory->CreateStream(&stream);
    // The stream reads the caller's memory in place, so bytes must outlive it; stream and decoder
    // are both released before returning.
    stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    IWICBitmapDecoder* decoder = nullptr;
    if (SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder))) {
        decoder->GetContainerFormat(&d.container);
        IWICBitmapFrameDecode* frame = nullptr;
        if (SUCCEEDED(decoder->GetFrame(0, &frame))) {
            frame->GetSize(&d.width, &d.height);
            frame->GetResolution(&d.dpiX, &d.dpiY);
            // Rows are packed at three bytes a pixel with no padding: a 5 by 2 picture has a
            // stride of 15 and takes 30 bytes. Nothing converts the pixels, so the frame itself
            // has to be in a 24-bit format.
            d.pixels.resize(static_cast<size_t>(d.width) * d.height * 3);
            frame->CopyPixels(nullptr, d.width * 3, static_cast<UINT>(d.pixels.size()), d.pixels.data());
            frame->Release();
        }
        decoder->Release();
    }
    stream->Release();
    factory->Release();
    return d;
}

// ---- Packets ---------------------------------------------------------------------------------

namespace {

// Adds one property by copying the packet so far into a fresh writer and letting the codec append
// to it. Each call returns a whole new packet, which lets DevicePacket keep plain bytes between
// calls.
Bytes Append(const Bytes& packet, DWORD tag, const void* value) {
    CPacketBuffer writer;
    ResetPacket(&writer, static_cast<UINT>(packet.size() + 64));
    std::memcpy(writer.m_pStart, packet.data(), packet.size());
    // Without this move the codec would write the new property over the copied bytes.
    writer.m_pCursor = writer.m_pStart + packet.size();
    EXPECT_EQ(AppendProperty(&writer, tag, value), S_OK);
    return Bytes(writer.m_pStart, writer.m_pStart + PacketSize(&writer));
}

}  // namespace

// The four zero bytes form the packet to which the first Append adds the item kind, so the kind
// precedes whatever a test adds.
DevicePacket::DevicePacket() {
    bytes_ = {0, 0, 0, 0};
    const DWORD kind = ITEM_KIND_CONTACT;
    bytes_ = Append(bytes_, PKT_ITEM_KIND, &kind);
}

DevicePacket& DevicePacket::Text(DWORD tag, const std::u16string& text) {
    // Only a pointer is handed over, with no length, so a NUL inside the text cannot be conveyed.
    bytes_ = Append(bytes_, tag, text.c_str());
    return *this;
}

DevicePacket& DevicePacket::Time(DWORD tag, ULONGLONG ft) {
    const FILETIME value{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)};
    bytes_ = Append(bytes_, tag, &value);
    return *this;
}

DevicePacket& DevicePacket::Blob(DWORD tag, const Bytes& bytes) {
    // The blob only points at the caller's bytes; Append copies the finished packet out before
    // this returns.
    PACKETBLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    bytes_ = Append(bytes_, tag, &blob);
    return *this;
}

DevicePacket& DevicePacket::Bool(DWORD tag, BOOL value) {
    bytes_ = Append(bytes_, tag, &value);
    return *this;
}

Bytes DevicePacket::Get() const { return bytes_; }

// A repeated tag appears twice in tags but shares one entry in values, where the later value
// replaces the earlier. This keeps order and duplicates testable.
PacketRead ReadPacket(const Bytes& packet) {
    PacketRead out;
    for (const auto& [tag, value] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size()))) {
        out.tags.push_back(tag);
        // Creates the entry before the type is looked at, so Has is true even for a type the
        // switch does not decode.
        Value& v = out.values[tag];
        switch (PacketTagType(tag)) {
        case PKT_TYPE_UNICODE: v.text = Utf8(PacketText(value)); break;
        case PKT_TYPE_FILETIME: v.time = PacketReadU64(value); break;
        case PKT_TYPE_I4:
        case PKT_TYPE_BOOLEAN:
        // Unsigned values pass through LONG too: 0xFFFFFFFF is stored as -1.
        case PKT_TYPE_UI4: v.number = static_cast<LONG>(PacketReadU32(value)); break;
        case PKT_TYPE_BLOB:
        case PKT_TYPE_STREAM:
        case PKT_TYPE_BINARY: v.bytes.assign(PacketBlobBytes(value), PacketBlobBytes(value) + PacketBlobSize(value)); break;
        default: break;
        }
    }
    return out;
}

// ---- Fixture ---------------------------------------------------------------------------------

void ContactTest::SetUp() {
    // A fatal failure inside a helper only leaves that helper, so the wrapper is needed to stop
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(AttachProvider());
    // The utility library as the provider imports it: attached, with its
    // own string table and the remote API loaded.
    ASSERT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\CVWMutils.dll",
                                qb::BuiltModulePath("CVWMutils")),
              S_OK);
    m_hUtils = LoadLibraryW(u"C:\\Program Files\\Quillbridge\\CVWMutils.dll");
    ASSERT_NE(m_hUtils, nullptr);
    qb::ui::ResetScript();
    ASSERT_EQ(qb::InstallAddressBook(), S_OK);
    // The fixture's own connection needs the address book installed first. It stays open for the
    // whole test and is released in TearDown.
    ASSERT_EQ(WABOpen(&m_pBook, &m_pWab, nullptr, 0), S_OK);

    ASSERT_NO_FATAL_FAILURE(Pair(kTestDevice, u"Address"));
    OpenManager();
}

// Has to cope with a SetUp that stopped halfway, hence the null checks.
void ContactTest::TearDown() {
    CloseManager();
    // Released before the counts below, which would otherwise report the fixture's own references
    // as leaks.
    if (m_pBook) m_pBook->Release();
    if (m_pWab) m_pWab->Release();
    EXPECT_EQ(qb::wab::LiveObjects(), 0u) << "an address-book object was not released";
    EXPECT_EQ(qb::wab::LiveBuffers(), 0u) << "an address-book buffer was not freed";
    if (m_hUtils) FreeLibrary(m_hUtils);
    DetachProvider();
    qb::ClearFaults();
    CoUninitialize();
    WorldTest::TearDown();
}

IReplStore2* ContactTest::NewStore() {
    auto* pStore = static_cast<IReplStore2*>(CContactStore::Create());
    m_stores.push_back(pStore);
    return pStore;
}

HREPLFLD ContactTest::OpenFolder(IReplStore2* pStore) {
    IUnknown* pHandler = nullptr;
    const HREPLFLD hFolder = OpenTypeFolder(pStore, CONTAVO_OBJTYPE, &pHandler);
    // The handler arrives as IUnknown and is cast through the concrete class, so that the compiler
    // adjusts the pointer to the right base. When none is returned, m_pHandler keeps its earlier
    // value.
    if (pHandler) m_pHandler = static_cast<IReplObjHandler*>(static_cast<CWABHandler*>(pHandler));
    return hFolder;
}

void ContactTest::Start() {
    m_pStore = NewStore();
    ASSERT_EQ(Initialize(m_pStore), S_OK);
    m_hFolder = OpenFolder(m_pStore);
    ASSERT_NE(m_hFolder, nullptr);
    ASSERT_NE(m_pHandler, nullptr);
}

std::vector<HREPLITEM> ContactTest::Enumerate() { return DesktopProviderTest::Enumerate(m_pStore, m_hFolder); }

// Creates the contact from a template that the personal address book names in the property
// templateTag, sets the values, saves, and returns a copy of the new identifier. The default tag
// makes a mail user.
Bytes ContactTest::AddContact(std::vector<SPropValue> values, ULONG templateTag) {
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    EXPECT_EQ(m_pBook->GetPAB(&cb, &pab), S_OK);
    IABContainer* pContainer = nullptr;
    ULONG type = 0;
    EXPECT_EQ(m_pBook->OpenEntry(cb, pab, &IID_IABContainer, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&pContainer)),
              S_OK);
    m_pWab->FreeBuffer(pab);
    SPropTagArray tag = {1, {templateTag}};
    ULONG count = 0;
    LPSPropValue templ = nullptr;
    EXPECT_EQ(pContainer->GetProps(&tag, 0, &count, &templ), S_OK);
    IMAPIProp* pEntry = nullptr;
    EXPECT_EQ(pContainer->CreateEntry(templ->Value.bin.cb, reinterpret_cast<LPENTRYID>(templ->Value.bin.lpb), 0, &pEntry),
              S_OK);
    m_pWab->FreeBuffer(templ);
    pContainer->Release();
    if (!values.empty()) {
        EXPECT_EQ(pEntry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    }
    // The entry must stay usable after the save, because its identifier is read from it next.
    EXPECT_EQ(pEntry->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    SPropTagArray idTag = {1, {PR_ENTRYID}};
    LPSPropValue id = nullptr;
    EXPECT_EQ(pEntry->GetProps(&idTag, 0, &count, &id), S_OK);
    // Copied before the buffer that holds it is freed.
    Bytes out(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    m_pWab->FreeBuffer(id);
    pEntry->Release();
    return out;
}

// Values are set first and tags deleted afterwards, so a tag given in both ends up deleted. One
// save at the end stores both kinds of change together.
void ContactTest::ChangeContact(const Bytes& id, std::vector<SPropValue> values, std::vector<ULONG> deleted) {
    IMAPIProp* pEntry = nullptr;
    ULONG type = 0;
    ASSERT_EQ(m_pBook->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                 nullptr, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&pEntry)),
              S_OK);
    if (!values.empty()) {
        EXPECT_EQ(pEntry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    }
    for (ULONG tag : deleted) {
        SPropTagArray tags = {1, {tag}};
        EXPECT_EQ(pEntry->DeleteProps(&tags, nullptr), S_OK);
    }
    EXPECT_EQ(pEntry->SaveChanges(0), S_OK);
    pEntry->Release();
}

// An entry that cannot be opened yields an empty map, so a test can check for a deleted contact
// without a failure being raised here.
Values ContactTest::ReadContact(const Bytes& id) {
    Values out;
    IMAPIProp* pEntry = nullptr;
    ULONG type = 0;
    if (FAILED(m_pBook->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                  nullptr, 0, &type, reinterpret_cast<IUnknown**>(&pEntry))))
        return out;
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // A null tag list asks for every property, and flags 0 asks for 8-bit text, which is why the
    // switch has only the STRING8 types.
    EXPECT_EQ(pEntry->GetProps(nullptr, 0, &count, &values), S_OK);
    for (ULONG i = 0; i < count; ++i) {
        const SPropValue& v = values[i];
        Value& o = out[v.ulPropTag];
        switch (PROP_TYPE(v.ulPropTag)) {
        case PT_STRING8: o.text = v.Value.lpszA; break;
        case PT_MV_STRING8:
            for (ULONG k = 0; k < v.Value.MVszA.cValues; ++k) o.texts.push_back(v.Value.MVszA.lppszA[k]);
            break;
        case PT_SYSTIME: o.time = FileTimeValue(v.Value.ft); break;
        case PT_LONG: o.number = v.Value.l; break;
        case PT_BINARY: o.bytes.assign(v.Value.bin.lpb, v.Value.bin.lpb + v.Value.bin.cb); break;
        // Properties of other types still get an entry, with an empty Value, so their presence can
        // be tested.
        default: break;
        }
    }
    m_pWab->FreeBuffer(values);
    pEntry->Release();
    return out;
}

// Counts the rows of the personal address book's contents table, opened afresh on each call so
// that earlier changes are included.
size_t ContactTest::ContactCount() {
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    EXPECT_EQ(m_pBook->GetPAB(&cb, &pab), S_OK);
    IABContainer* pContainer = nullptr;
    ULONG type = 0;
    EXPECT_EQ(m_pBook->OpenEntry(cb, pab, &IID_IABContainer, 0, &type, reinterpret_cast<IUnknown**>(&pContainer)), S_OK);
    m_pWab->FreeBuffer(pab);
    IMAPITable* pTable = nullptr;
    EXPECT_EQ(pContainer->GetContentsTable(0, &pTable), S_OK);
    ULONG rows = 0;
    pTable->GetRowCount(0, &rows);
    pTable->Release();
    pContainer->Release();
    return rows;
}

FILETIME ContactTest::Modified(const Bytes& id) {
    // A missing contact or property gives time 0, since indexing the map creates an empty Value.
    const ULONGLONG t = ReadContact(id)[PR_LAST_MODIFICATION_TIME].time;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// Needs the store from Start. The item carries the contact's time as of this call, so a change
// made to the contact afterwards leaves the item with the older time.
CWABItem* ContactTest::Item(const Bytes& id) {
    auto* pItem = new CWABItem(static_cast<CContactStore*>(static_cast<CStore*>(m_pStore)));
    pItem->SetEntryId(id.data(), static_cast<ULONG>(id.size()));
    pItem->SetModified(Modified(id));
    m_owned.push_back(pItem->Handle());
    return pItem;
}

HRESULT ContactTest::Send(CWABItem* pItem, Bytes* packet, DWORD dwFlags) {
    REPLSETUP setup = {};
    setup.cbStruct = sizeof setup;
    setup.fRead = TRUE;
    setup.dwFlags = dwFlags;
    setup.pNotify = m_pNotify;
    setup.hFolder = m_hFolder;
    setup.hItem = pItem ? pItem->Handle() : nullptr;
    EXPECT_EQ(m_pHandler->Setup(&setup), S_OK);
    // Both outputs start with values that are neither null nor zero, so a test sees a cleared
    // result only if GetPacket itself cleared them.
    LPBYTE data = reinterpret_cast<LPBYTE>(1);
    DWORD size = 1;
    const HRESULT hr = m_pHandler->GetPacket(&data, &size, 4096);
    // Copied before Reset, so the test does not depend on the handler keeping its buffer. A null
    // pointer gives an empty packet whatever the size says.
    packet->assign(data, data + (data ? size : 0));
    EXPECT_EQ(m_pHandler->Reset(&setup), S_OK);
    return hr;
}

// Without an item the setup carries RSF_NEW_OBJECT and a null hItem, and the handler is expected
// to fill hItem in. The same structure serves Setup and Reset, so handle and flags are read from
// it only after Reset.
HRESULT ContactTest::Receive(CWABItem* pItem, const Bytes& packet, DWORD dwFlags, CWABItem** pNew, DWORD* pdwFlagsOut) {
    REPLSETUP setup = {};
    setup.cbStruct = sizeof setup;
    setup.fRead = FALSE;
    setup.dwFlags = dwFlags | (pItem ? 0 : RSF_NEW_OBJECT);
    setup.pNotify = m_pNotify;
    setup.hFolder = m_hFolder;
    setup.hItem = pItem ? pItem->Handle() : nullptr;
    EXPECT_EQ(m_pHandler->Setup(&setup), S_OK);
    const HRESULT hr = m_pHandler->SetPacket(const_cast<LPBYTE>(packet.data()), static_cast<DWORD>(packet.size()));
    EXPECT_EQ(m_pHandler->Reset(&setup), S_OK);
    // *pNew is left untouched when no item came back, so callers should start it at null.
    if (!pItem && setup.hItem) {
        m_owned.push_back(setup.hItem);
        if (pNew) *pNew = CWABItem::FromHandle(setup.hItem);
    }
    // The flags as they stand after the handler ran, including the RSF_NEW_OBJECT added above for
    // a new contact.
    if (pdwFlagsOut) *pdwFlagsOut = setup.dwFlags;
    return hr;
}

void ContactTest::SetNoChangeDisplayName(DWORD value) {
    ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Quillbridge",
                              u"NoChangeDisplayName", value),
              ERROR_SUCCESS);
}

// Writes to the device's registry and not the desktop's: the scope object redirects the calls
// until the function ends. The size cb is in bytes and is passed on unchanged, so a test can store
// text with or without its NUL.
void ContactTest::SetDeviceRegistry(const char16_t* key, const char16_t* name, const void* data, DWORD cb, DWORD type) {
    qb::MachineScope device(qb::Device());
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(hKey, name, 0, type, static_cast<const BYTE*>(data), cb);
    RegCloseKey(hKey);
}

HMODULE ContactTest::LoadContavo() { return LoadProvider("Contavo"); }
