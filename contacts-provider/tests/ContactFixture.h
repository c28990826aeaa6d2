// A fresh world per test with what the contacts provider meets on a desktop:
// the address book installed (and open "as another application", for the
// test to read and change contacts), a partnership with a connected device
// that has "Address" enabled on both ends, the resource library where the
// provider looks for it, and a manager's notify that records what the
// provider tells it. Device packets are built and read with the packet codec.
#pragma once

#include <ContactMap.h>
#include <ContactStore.h>
#include <WABFolder.h>
#include <WABItem.h>

#include <PacketCodec.h>
#include <ProviderFixture.h>
#include <desktop/cesvc.h>
#include <desktop/replstore.h>
#include <desktop/wab.h>
#include <qb/deviceconfig.h>
#include <qb/icons.h>
#include <qb/locale.h>
#include <qb/mapiprops.h>
#include <qb/partnership.h>
#include <qb/rapi.h>
#include <qb/registry.h>
#include <qb/world.h>
#include <qb/worldtest.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<BYTE>;

constexpr DWORD kTestDevice = 0x00C0DE42;

// The manager's notify of the provider's tests, for the test device.
class CContactNotify : public CManagerNotify {
public:
    explicit CContactNotify(HWND hOwner) : CManagerNotify(hOwner, kTestDevice) {}
};

// One value of a packet or of a contact, in the form a test compares.
struct Value {
    std::string text;                 // 8-bit text (contact) or UTF-8 of UTF-16 (packet)
    std::vector<std::string> texts;   // multi-valued text
    ULONGLONG time = 0;               // FILETIME
    LONG number = 0;                  // 32-bit integer or BOOL
    Bytes bytes;                      // binary, blob
};
using Values = std::map<ULONG, Value>;

// Address-book values to store.
using qb::props::Binary;
using qb::props::Long;
using qb::props::Text;
using qb::props::Texts;
using qb::props::Time;

// A device packet built with the codec: PKT_ITEM_KIND 0 first, then the
// properties in the order given.
class DevicePacket {
public:
    DevicePacket();
    DevicePacket& Text(DWORD tag, const std::u16string& text);
    DevicePacket& Time(DWORD tag, ULONGLONG ft);
    DevicePacket& Blob(DWORD tag, const Bytes& bytes);
    DevicePacket& Bool(DWORD tag, BOOL value);
    Bytes Get() const;

private:
    Bytes bytes_;
};

// The properties of a packet, in order, with their values.
struct PacketRead {
    std::vector<DWORD> tags;
    Values values;
    bool Has(DWORD tag) const { return values.count(tag) != 0; }
    std::string TextOf(DWORD tag) const { return Has(tag) ? values.at(tag).text : "<none>"; }
};
PacketRead ReadPacket(const Bytes& packet);

class ContactTest : public ProviderTest<CContactNotify> {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new store of the provider (count 1), not yet initialized.
    IReplStore2* NewStore();
    // The store's folder (GetFolderInfo); the handler goes to the fixture.
    HREPLFLD OpenFolder(IReplStore2* pStore);
    // A store initialized with its folder open: the common start.
    void Start();
    // Every item of one enumeration (FindFirstItem .. FindItemClose).
    std::vector<HREPLITEM> Enumerate();

    // ---- The address book, as another application ----
    Bytes AddContact(std::vector<SPropValue> values, ULONG templateTag = PR_DEF_CREATE_MAILUSER);
    void ChangeContact(const Bytes& id, std::vector<SPropValue> values, std::vector<ULONG> deleted = {});
    // Every value of a contact (texts 8-bit); empty when it is gone.
    Values ReadContact(const Bytes& id);
    size_t ContactCount();
    FILETIME Modified(const Bytes& id);

    // ---- The handler, as the manager drives it ----
    // An item of the folder for a contact, freed by the fixture.
    CWABItem* Item(const Bytes& id);
    // Setup (read, with these flags: RSF_NEW_OBJECT when the device makes
    // the contact anew), GetPacket, a copy of the packet, Reset (read).
    HRESULT Send(CWABItem* pItem, Bytes* packet, DWORD dwFlags = 0);
    // Setup (write), SetPacket, Reset (write). A new contact (no item)
    // comes back in *pNew (freed by the fixture).
    HRESULT Receive(CWABItem* pItem, const Bytes& packet, DWORD dwFlags = 0, CWABItem** pNew = nullptr,
                    DWORD* pdwFlagsOut = nullptr);

    // ---- Settings ----
    static void SetNoChangeDisplayName(DWORD value);
    static void SetDeviceRegistry(const char16_t* key, const char16_t* name, const void* data, DWORD cb, DWORD type);
    // Installs Contavo (with CVWMutils) beside the resource library and loads
    // it through the platform's loader, as the manager does.
    static HMODULE LoadContavo();

    HMODULE m_hUtils = nullptr;
    IAddrBook* m_pBook = nullptr;
    IWABObject* m_pWab = nullptr;
    IReplStore2* m_pStore = nullptr;  // Start()'s store
    HREPLFLD m_hFolder = nullptr;     // Start()'s folder
    IReplObjHandler* m_pHandler = nullptr;
};

std::string Utf8(const std::u16string& text);
ULONGLONG FileTimeValue(const FILETIME& ft);

// What the imaging component reads from picture bytes: the first frame's
// size, resolution and pixels, and the container.
struct Decoded {
    UINT width = 0, height = 0;
    double dpiX = 0, dpiY = 0;
    GUID container{};
    Bytes pixels;  // 24bppBGR rows
};
Decoded Decode(const Bytes& bytes);
