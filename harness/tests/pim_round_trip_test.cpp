// Contacts, appointments and tasks through both managers of a world, every
// field of every item compared on both sides after each step, and a second
// synchronization with no change moving nothing:
//   - every mapped contact field travels both ways; a change of a picture on
//     one side travels (the device's new picture replaces the desktop's, its
//     deletion deletes it, whether the desktop got it from the device or set
//     its own), a picture the desktop got from the device is never sent back
//     re-encoded, and a conflict's winner decides the picture on both sides;
//   - an e-mail list without a default index travels whole and a device edit
//     keeps it;
//   - a value no packet can carry (a 140,000-character note, a 300 KB e-mail
//     address, a 1 MB picture), one of two that fit a packet only apart, or
//     a device picture the desktop cannot decode stays where it is when the
//     other side edits the item; a picture the desktop user sets, then
//     deletes, does not leave the unreadable one's place to it;
//   - the same contact made on both sides stays one, by value, whatever form
//     its e-mail has on the desktop, white space around an address and its
//     letter case aside;
//   - an address too large for a packet keeps its slot on its side and the
//     other addresses travel around it; a picture the desktop got from the
//     device goes back only to a device that makes the contact anew; a
//     bitmap picture travels;
//   - an appointment's start and end and a task's reminder keep their times
//     whatever the season of the device's clock;
//   - an all-day appointment's day and a recurring appointment's changed
//     occurrence stay as they are through a desktop edit.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "TwoSidedWorld.h"
#include "WorldData.h"
#include "WorldSetup.h"

#include <DayvexKeeper.h>
#include <PacketCodec.h>
#include <PimSync.h>

#include <desktop/imaging.h>
#include <qb/mapiprops.h>
#include <qb/recordvalues.h>
#include <desktop/wab.h>
#include <desktop/wabtags.h>
#include <device/pimprops.h>
#include <device/poom.h>
#include <device/poomstore.h>
#include <qb/imaging.h>
#include <qb/registry.h>
#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/oleauto.h>
#include <win/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qb::harness {
namespace {

using Bytes = std::vector<BYTE>;
using qb::imaging::MakeTestPicture;
using qb::imaging::PictureKind;
using namespace qb::recvals;

constexpr ULONG kBusiness2Phone = PROP_TAG(PT_STRING8, 0x800A);
constexpr ULONG kPictureMime = PROP_TAG(PT_STRING8, 0x660D);
constexpr ULONGLONG kBirthday = 0x01B8E5A1C2F34000ull;
constexpr ULONGLONG kAnniversary = 0x01D2A3B4C5D60000ull;

// The contact fields that travel one for one: the address book's property
// and the device's.
struct Field {
    ULONG wab;
    DWORD device;
};
const Field kFields[] = {
    {PR_NICKNAME_A, PIMPR_NICKNAME},
    {PR_WEDDING_ANNIVERSARY, PIMPR_ANNIVERSARY},
    {PR_BIRTHDAY, PIMPR_BIRTHDAY},
    {PR_COMMENT_A, PIMPR_BODY_TEXT},
    {kBusiness2Phone, PIMPR_BUSINESS2_TELEPHONE_NUMBER},
    {PR_LOCALITY_A, PIMPR_BUSINESS_ADDRESS_CITY},
    {PR_COUNTRY_A, PIMPR_BUSINESS_ADDRESS_COUNTRY},
    {PR_POSTAL_CODE_A, PIMPR_BUSINESS_ADDRESS_POSTAL_CODE},
    {PR_STATE_OR_PROVINCE_A, PIMPR_BUSINESS_ADDRESS_STATE},
    {PR_STREET_ADDRESS_A, PIMPR_BUSINESS_ADDRESS_STREET},
    {PR_BUSINESS_FAX_NUMBER_A, PIMPR_BUSINESS_FAX_NUMBER},
    {PR_BUSINESS_TELEPHONE_NUMBER_A, PIMPR_BUSINESS_TELEPHONE_NUMBER},
    {PR_COMPANY_NAME_A, PIMPR_COMPANY_NAME},
    {PR_DEPARTMENT_NAME_A, PIMPR_DEPARTMENT},
    {PR_DISPLAY_NAME_A, PIMPR_FILEAS},
    {PR_GIVEN_NAME_A, PIMPR_FIRST_NAME},
    {PR_HOME_ADDRESS_CITY_A, PIMPR_HOME_ADDRESS_CITY},
    {PR_HOME_ADDRESS_COUNTRY_A, PIMPR_HOME_ADDRESS_COUNTRY},
    {PR_HOME_ADDRESS_POSTAL_CODE_A, PIMPR_HOME_ADDRESS_POSTAL_CODE},
    {PR_HOME_ADDRESS_STATE_OR_PROVINCE_A, PIMPR_HOME_ADDRESS_STATE},
    {PR_HOME_ADDRESS_STREET_A, PIMPR_HOME_ADDRESS_STREET},
    {PR_HOME_FAX_NUMBER_A, PIMPR_HOME_FAX_NUMBER},
    {PR_HOME_TELEPHONE_NUMBER_A, PIMPR_HOME_TELEPHONE_NUMBER},
    {PR_TITLE_A, PIMPR_JOB_TITLE},
    {PR_SURNAME_A, PIMPR_LAST_NAME},
    {PR_MIDDLE_NAME_A, PIMPR_MIDDLE_NAME},
    {PR_MOBILE_TELEPHONE_NUMBER_A, PIMPR_MOBILE_TELEPHONE_NUMBER},
    {PR_OFFICE_LOCATION_A, PIMPR_OFFICE_LOCATION},
    {PR_PAGER_TELEPHONE_NUMBER_A, PIMPR_PAGER_NUMBER},
    {PR_SPOUSE_NAME_A, PIMPR_SPOUSE},
    {PR_DISPLAY_NAME_PREFIX_A, PIMPR_TITLE},
    {PR_PERSONAL_HOME_PAGE_A, PIMPR_WEB_PAGE},
};
constexpr DWORD kEmailTags[] = {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS};
// The device joins the children's names with this.
constexpr char kSeparator[] = ";";

bool IsTime(DWORD tag) { return (tag & 0xFFFF) == PKT_TYPE_FILETIME; }
bool IsText(DWORD tag) { return (tag & 0xFFFF) == PKT_TYPE_UNICODE; }

std::string Utf8OfUtf16Le(const Bytes& bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    return ToUtf8(text);
}

std::string TimeBytes(ULONGLONG ft) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(ft >> (8 * i));
    return b;
}

// One contact as a packet carries it, read from either side: each device
// property's value (texts as UTF-8, times and the picture as their bytes);
// an empty text is no value.
using Form = std::map<DWORD, std::string>;

// ---- The desktop: the user's address book, as another application ------------------------

SPropValue Text(ULONG tag, const std::string& text) { return qb::props::Text(tag, text.c_str()); }
using qb::props::Binary;

class Book {
public:
    Book() : onDesktop_(Desktop()) { hr_ = WABOpen(&book_, &wab_, nullptr, 0); }
    ~Book() {
        if (book_) book_->Release();
        if (wab_) wab_->Release();
    }
    Book(const Book&) = delete;
    Book& operator=(const Book&) = delete;

    // Every contact, by display name.
    std::multimap<std::string, Form> Read() {
        std::multimap<std::string, Form> out;
        for (const Bytes& id : Ids()) {
            IMAPIProp* entry = nullptr;
            if (FAILED(Open(id, 0, &entry))) continue;
            ULONG count = 0;
            LPSPropValue values = nullptr;
            if (SUCCEEDED(entry->GetProps(nullptr, 0, &count, &values)) && values) {
                const Form form = FormOf(values, count);
                out.emplace(form.count(PIMPR_FILEAS) ? form.at(PIMPR_FILEAS) : "", form);
                wab_->FreeBuffer(values);
            }
            entry->Release();
        }
        return out;
    }
    HRESULT Add(std::vector<SPropValue> values) {
        IABContainer* pab = nullptr;
        HRESULT hr = Pab(MAPI_MODIFY, &pab);
        if (FAILED(hr)) return hr;
        SizedSPropTagArray(1, tag) = {1, {PR_DEF_CREATE_MAILUSER}};
        ULONG count = 0;
        LPSPropValue templ = nullptr;
        IMAPIProp* entry = nullptr;
        hr = pab->GetProps(reinterpret_cast<LPSPropTagArray>(&tag), 0, &count, &templ);
        if (SUCCEEDED(hr))
            hr = pab->CreateEntry(templ->Value.bin.cb, reinterpret_cast<LPENTRYID>(templ->Value.bin.lpb), 0, &entry);
        if (templ) wab_->FreeBuffer(templ);
        pab->Release();
        if (FAILED(hr)) return hr;
        hr = Save(entry, values, {});
        entry->Release();
        return hr;
    }
    HRESULT Change(const std::string& name, std::vector<SPropValue> values, std::vector<ULONG> deleted = {}) {
        for (const Bytes& id : Ids()) {
            IMAPIProp* entry = nullptr;
            if (FAILED(Open(id, MAPI_MODIFY, &entry))) continue;
            SPropTagArray tag = {1, {PR_DISPLAY_NAME_A}};
            ULONG count = 0;
            LPSPropValue v = nullptr;
            HRESULT hr = E_FAIL;
            if (SUCCEEDED(entry->GetProps(&tag, 0, &count, &v)) && v && v[0].ulPropTag == PR_DISPLAY_NAME_A &&
                name == v[0].Value.lpszA)
                hr = Save(entry, values, deleted);
            if (v) wab_->FreeBuffer(v);
            entry->Release();
            if (SUCCEEDED(hr)) return hr;
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }

private:
    static Form FormOf(const SPropValue* values, ULONG count) {
        Form form;
        auto find = [&](ULONG tag) -> const SPropValue* {
            for (ULONG i = 0; i < count; ++i)
                if (values[i].ulPropTag == tag) return &values[i];
            return nullptr;
        };
        for (const Field& f : kFields) {
            const SPropValue* v = find(f.wab);
            if (!v) continue;
            if (PROP_TYPE(f.wab) == PT_SYSTIME)
                form[f.device] = TimeBytes(static_cast<ULONGLONG>(v->Value.ft.dwHighDateTime) << 32 |
                                           v->Value.ft.dwLowDateTime);
            else if (*v->Value.lpszA)
                form[f.device] = v->Value.lpszA;
        }
        if (const SPropValue* v = find(PR_CHILDRENS_NAMES_A)) {
            std::string joined;
            for (ULONG k = 0; k < v->Value.MVszA.cValues; ++k)
                joined += (k ? kSeparator : "") + std::string(v->Value.MVszA.lppszA[k]);
            form[PIMPR_CHILDREN] = joined;
        }
        // The list's first three, else the one address.
        const SPropValue* list = find(PR_CONTACT_EMAIL_ADDRESSES_A);
        const SPropValue* single = find(PR_EMAIL_ADDRESS_A);
        std::vector<std::string> emails;
        if (list && list->Value.MVszA.cValues)
            for (ULONG k = 0; k < list->Value.MVszA.cValues && k < 3; ++k) emails.push_back(list->Value.MVszA.lppszA[k]);
        else if (single && *single->Value.lpszA)
            emails.push_back(single->Value.lpszA);
        for (size_t k = 0; k < emails.size(); ++k)
            if (!emails[k].empty()) form[kEmailTags[k]] = emails[k];
        if (const SPropValue* v = find(PR_ICON))
            form[PIMPR_PICTURE] = std::string(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
        return form;
    }
    HRESULT Pab(ULONG flags, IABContainer** pab) {
        ULONG cb = 0;
        LPENTRYID id = nullptr;
        HRESULT hr = book_->GetPAB(&cb, &id);
        if (FAILED(hr)) return hr;
        ULONG type = 0;
        hr = book_->OpenEntry(cb, id, &IID_IABContainer, flags, &type, reinterpret_cast<IUnknown**>(pab));
        wab_->FreeBuffer(id);
        return hr;
    }
    std::vector<Bytes> Ids() {
        std::vector<Bytes> ids;
        IABContainer* pab = nullptr;
        if (FAILED(Pab(0, &pab))) return ids;
        IMAPITable* table = nullptr;
        if (SUCCEEDED(pab->GetContentsTable(0, &table))) {
            SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_OBJECT_TYPE}};
            table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
            LPSRowSet rows = nullptr;
            while (SUCCEEDED(table->QueryRows(1, 0, &rows)) && rows && rows->cRows == 1) {
                const SPropValue* p = rows->aRow[0].lpProps;
                if (p[0].ulPropTag == PR_ENTRYID && p[1].Value.l == MAPI_MAILUSER)
                    ids.emplace_back(p[0].Value.bin.lpb, p[0].Value.bin.lpb + p[0].Value.bin.cb);
                FreeProws(rows);
                rows = nullptr;
            }
            if (rows) FreeProws(rows);
            table->Release();
        }
        pab->Release();
        return ids;
    }
    HRESULT Open(const Bytes& id, ULONG flags, IMAPIProp** entry) {
        ULONG type = 0;
        return book_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                nullptr, flags, &type, reinterpret_cast<IUnknown**>(entry));
    }
    static HRESULT Save(IMAPIProp* entry, std::vector<SPropValue>& values, const std::vector<ULONG>& deleted) {
        HRESULT hr = S_OK;
        if (!deleted.empty()) {
            std::vector<BYTE> block(sizeof(ULONG) * (deleted.size() + 1));
            auto* tags = reinterpret_cast<LPSPropTagArray>(block.data());
            tags->cValues = static_cast<ULONG>(deleted.size());
            std::copy(deleted.begin(), deleted.end(), tags->aulPropTag);
            hr = entry->DeleteProps(tags, nullptr);
        }
        if (SUCCEEDED(hr) && !values.empty())
            hr = entry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
        return SUCCEEDED(hr) ? entry->SaveChanges(KEEP_OPEN_READWRITE) : hr;
    }

    MachineScope onDesktop_;
    HRESULT hr_ = E_FAIL;
    IAddrBook* book_ = nullptr;
    IWABObject* wab_ = nullptr;
};

// ---- The device: Pocket Outlook, as another application ----------------------------------

Form DeviceForm(CEOID oid) {
    Form form;
    std::vector<DWORD> tags = {PIMPR_CHILDREN, PIMPR_PICTURE};
    for (const Field& f : kFields) tags.push_back(f.device);
    tags.insert(tags.end(), std::begin(kEmailTags), std::end(kEmailTags));
    for (DWORD tag : tags) {
        Bytes bytes;
        if (qb::poom::ReadItemProp(oid, tag, &bytes) != S_OK) continue;
        if (IsText(tag)) {
            if (!bytes.empty()) form[tag] = Utf8OfUtf16Le(bytes);
        } else {
            form[tag] = std::string(bytes.begin(), bytes.end());
        }
    }
    return form;
}

std::multimap<std::string, CEOID> DeviceContacts() {
    MachineScope onDevice(Device());
    std::vector<CEOID> oids;
    EXPECT_EQ(qb::poom::ListItems(olFolderContacts, &oids), S_OK);
    std::multimap<std::string, CEOID> out;
    for (CEOID oid : oids) {
        const Form form = DeviceForm(oid);
        out.emplace(form.count(PIMPR_FILEAS) ? form.at(PIMPR_FILEAS) : "", oid);
    }
    return out;
}

HRESULT AddDevice(std::vector<CEPROPVAL> values) {
    MachineScope onDevice(Device());
    CEOID oid = 0;
    return qb::poom::CreateItem(olFolderContacts, values.data(), static_cast<WORD>(values.size()), &oid);
}

HRESULT ChangeDevice(const std::string& name, std::vector<CEPROPVAL> values) {
    const auto contacts = DeviceContacts();
    const auto it = contacts.find(name);
    if (it == contacts.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    MachineScope onDevice(Device());
    return qb::poom::SetItemProps(it->second, values.data(), static_cast<WORD>(values.size()));
}

// The size of a picture, as the imaging component reads it.
std::pair<UINT, UINT> PictureSize(const std::string& bytes) {
    MachineScope onDesktop(Desktop());
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    UINT w = 0, h = 0;
    IWICImagingFactory* factory = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory)))) {
        IWICStream* stream = nullptr;
        IWICBitmapDecoder* decoder = nullptr;
        IWICBitmapFrameDecode* frame = nullptr;
        GUID container{};
        if (SUCCEEDED(factory->CreateStream(&stream)) &&
            SUCCEEDED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                                   static_cast<DWORD>(bytes.size()))) &&
            SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
            SUCCEEDED(decoder->GetContainerFormat(&container)) && container == GUID_ContainerFormatJpeg &&
            SUCCEEDED(decoder->GetFrame(0, &frame)))
            frame->GetSize(&w, &h);
        if (frame) frame->Release();
        if (decoder) decoder->Release();
        if (stream) stream->Release();
        factory->Release();
    }
    if (com) CoUninitialize();
    return {w, h};
}

// ---- What each step expects --------------------------------------------------------------

enum class Picture {
    None,        // neither side has one
    Same,        // the same bytes on both sides
    Converted,   // the desktop's own, a JPEG of the converted size on the device
    DeviceOnly,  // on the device only (the desktop could not keep it)
};

struct Expected {
    std::string name;
    size_t copies = 1;  // on each side
    Picture picture = Picture::None;
    UINT width = 0, height = 0;          // a converted picture's size
    std::set<DWORD> desktopOnly = {};    // values that could not travel, by side
    std::set<DWORD> deviceOnly = {};
    const Bytes* bytes = nullptr;        // the picture both sides hold, when given
};

// A readable account of two forms' differences (large values by size).
std::string Differences(const Form& desktop, const Form& device) {
    std::ostringstream out;
    auto show = [](const Form& f, DWORD tag) {
        const auto it = f.find(tag);
        if (it == f.end()) return std::string("<none>");
        return it->second.size() > 80 ? "<" + std::to_string(it->second.size()) + " bytes>" : it->second;
    };
    std::set<DWORD> tags;
    for (const auto& [tag, v] : desktop) tags.insert(tag);
    for (const auto& [tag, v] : device) tags.insert(tag);
    for (DWORD tag : tags)
        if (show(desktop, tag) != show(device, tag) || desktop.count(tag) != device.count(tag) ||
            (desktop.count(tag) && desktop.at(tag) != device.at(tag)))
            out << std::hex << tag << std::dec << ": desktop " << show(desktop, tag) << ", device "
                << show(device, tag) << "\n";
    return out.str();
}

// Both sides hold exactly these contacts, and each contact's every field is
// the same on both sides but for what the step expects otherwise.
void ExpectContacts(const std::vector<Expected>& expected) {
    std::multimap<std::string, Form> desktop = Book().Read();
    std::multimap<std::string, Form> device;
    for (const auto& [name, oid] : DeviceContacts()) {
        MachineScope onDevice(Device());
        device.emplace(name, DeviceForm(oid));
    }
    std::set<std::string> names;
    for (const Expected& e : expected) names.insert(e.name);
    for (const auto& [name, form] : desktop) EXPECT_EQ(names.count(name), 1u) << "on the desktop: " << name;
    for (const auto& [name, form] : device) EXPECT_EQ(names.count(name), 1u) << "on the device: " << name;

    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        std::vector<Form> a, b;
        for (auto [it, end] = desktop.equal_range(e.name); it != end; ++it) a.push_back(it->second);
        for (auto [it, end] = device.equal_range(e.name); it != end; ++it) b.push_back(it->second);
        ASSERT_EQ(a.size(), e.copies) << "copies on the desktop";
        ASSERT_EQ(b.size(), e.copies) << "copies on the device";
        for (size_t i = 0; i < a.size(); ++i) {
            Form& d = a[i];
            Form& v = b[i];
            switch (e.picture) {
            case Picture::None:
                EXPECT_EQ(d.count(PIMPR_PICTURE) + v.count(PIMPR_PICTURE), 0u);
                break;
            case Picture::Same:
                ASSERT_TRUE(d.count(PIMPR_PICTURE) && v.count(PIMPR_PICTURE));
                EXPECT_TRUE(d[PIMPR_PICTURE] == v[PIMPR_PICTURE]) << "the picture's bytes";
                if (e.bytes) {
                    EXPECT_TRUE(v[PIMPR_PICTURE] == std::string(e.bytes->begin(), e.bytes->end())) << "the picture";
                }
                break;
            case Picture::Converted:
                ASSERT_TRUE(d.count(PIMPR_PICTURE) && v.count(PIMPR_PICTURE));
                EXPECT_EQ(PictureSize(v[PIMPR_PICTURE]), std::make_pair(e.width, e.height));
                break;
            case Picture::DeviceOnly:
                EXPECT_EQ(d.count(PIMPR_PICTURE), 0u);
                EXPECT_EQ(v.count(PIMPR_PICTURE), 1u);
                break;
            }
            d.erase(PIMPR_PICTURE);
            v.erase(PIMPR_PICTURE);
            for (DWORD tag : e.desktopOnly) {
                EXPECT_EQ(d.count(tag), 1u) << std::hex << tag << " stays on the desktop";
                EXPECT_EQ(v.count(tag), 0u) << std::hex << tag;
                d.erase(tag);
            }
            for (DWORD tag : e.deviceOnly) {
                EXPECT_EQ(v.count(tag), 1u) << std::hex << tag << " stays on the device";
                EXPECT_EQ(d.count(tag), 0u) << std::hex << tag;
                v.erase(tag);
            }
        }
        // Copies of one name are matched whatever their order.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i]) << Differences(a[i], b[i]);
    }
}

// ---- Contacts with every field -----------------------------------------------------------

// A device contact with every mapped field (three addresses, two children).
class DeviceContact {
public:
    DeviceContact(const std::string& first, const std::string& last) {
        texts_.reserve(64);
        for (const Field& f : kFields) {
            if (IsTime(f.device)) {
                values_.push_back(RecTime(f.device, f.device == PIMPR_BIRTHDAY ? kBirthday : kAnniversary));
                continue;
            }
            const std::string text = f.device == PIMPR_FILEAS       ? first + " " + last
                                     : f.device == PIMPR_FIRST_NAME ? first
                                     : f.device == PIMPR_LAST_NAME  ? last
                                                                    : first + " field " + std::to_string(f.device >> 16);
            Put(f.device, text);
        }
        Put(PIMPR_CHILDREN, "Bo;Cy");
        for (int k = 0; k < 3; ++k) Put(kEmailTags[k], first + std::to_string(k + 1) + "@device.example");
    }
    DeviceContact& WithPicture(const Bytes& picture) {
        picture_ = picture;
        values_.push_back(RecBlob(PIMPR_PICTURE, picture_));
        return *this;
    }
    DeviceContact& Put(DWORD tag, const std::string& text) {
        texts_.push_back(ToUtf16(text));
        values_.push_back(RecText(tag, texts_.back()));
        return *this;
    }
    const std::vector<CEPROPVAL>& Values() const { return values_; }

private:
    std::vector<std::u16string> texts_;
    Bytes picture_;
    std::vector<CEPROPVAL> values_;
};

// A desktop contact with every mapped field; its addresses are a list
// without a default index.
class DesktopContact {
public:
    DesktopContact(const std::string& first, const std::string& last) {
        texts_.reserve(64);
        for (const Field& f : kFields) {
            if (IsTime(f.device)) {
                values_.push_back(qb::props::Time(f.wab, f.device == PIMPR_BIRTHDAY ? kBirthday : kAnniversary));
                continue;
            }
            const std::string text = f.wab == PR_DISPLAY_NAME_A  ? first + " " + last
                                     : f.wab == PR_GIVEN_NAME_A ? first
                                     : f.wab == PR_SURNAME_A    ? last
                                                                : first + " desk " + std::to_string(PROP_ID(f.wab));
            Put(f.wab, text);
        }
        for (const char* child : {"Di", "Ed"}) lists_.push_back(const_cast<LPSTR>(child));
        for (std::string a : {"a@desk.example", "b@desk.example"}) {
            texts_.push_back(first + "." + a);
            lists_.push_back(texts_.back().data());
        }
        SPropValue children{};
        children.ulPropTag = PR_CHILDRENS_NAMES_A;
        children.Value.MVszA = SLPSTRArray{2, lists_.data()};
        SPropValue emails{};
        emails.ulPropTag = PR_CONTACT_EMAIL_ADDRESSES_A;
        emails.Value.MVszA = SLPSTRArray{2, lists_.data() + 2};
        values_.push_back(children);
        values_.push_back(emails);
        values_.push_back(Text(PR_EMAIL_ADDRESS_A, texts_.back()));
    }
    DesktopContact& WithPicture(const Bytes& picture, const char* mime) {
        picture_ = picture;
        Put(kPictureMime, mime);
        values_.push_back(Binary(PR_ICON, picture_));
        return *this;
    }
    DesktopContact& Put(ULONG tag, const std::string& text) {
        texts_.push_back(text);
        values_.push_back(Text(tag, texts_.back()));
        return *this;
    }
    const std::vector<SPropValue>& Values() const { return values_; }

private:
    std::vector<std::string> texts_;
    std::vector<LPSTR> lists_;
    Bytes picture_;
    std::vector<SPropValue> values_;
};

// ---- Calendar items ----------------------------------------------------------------------

ULONGLONG Ticks(const FILETIME& ft) { return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }

ULONGLONG At(WORD year, WORD month, WORD day, WORD hour, WORD minute = 0) {
    SYSTEMTIME st{year, month, 0, day, hour, minute, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return Ticks(ft);
}

constexpr LONGLONG kHour = 36000000000ll;

const DWORD kAppointmentTags[] = {PIMPR_CATEGORIES, PIMPR_SUBJECT, PIMPR_ALL_DAY_EVENT, PIMPR_START, PIMPR_END,
                                  PIMPR_SENSITIVITY, PIMPR_REMINDER_SET, PIMPR_REMINDER_SOUND_FILE,
                                  PIMPR_REMINDER_MINUTES_BEFORE_START, PIMPR_REMINDER_OPTIONS, PIMPR_LOCATION,
                                  PIMPR_BODY_TEXT};
const DWORD kTaskTags[] = {PIMPR_SUBJECT, PIMPR_REMINDER_SET, PIMPR_REMINDER_SOUND_FILE, PIMPR_REMINDER_OPTIONS,
                           PIMPR_IMPORTANCE, PIMPR_TASK_START_DATE, PIMPR_TASK_DUE_DATE, PIMPR_TASK_COMPLETE,
                           PIMPR_TASK_DATE_COMPLETED, PIMPR_TASK_REMINDER_TIME, PIMPR_CATEGORIES, PIMPR_BODY_TEXT};

// An item's table values as the keeper's packet holds them and as the
// device holds them (texts as UTF-8, the rest as their bytes; an empty text,
// and a flag or number of 0, is no value). The packet's UTC times are moved
// to local time by the offset the item's own date has.
struct CalendarForms {
    Form keeper, device;
    std::vector<DWORD> omitted;  // what the keeper's packet names as left out
};

bool IsLocalInPacket(DWORD kind, DWORD tag) {
    return kind == 1 ? tag == PIMPR_START || tag == PIMPR_END : tag == PIMPR_TASK_REMINDER_TIME;
}

// Categories are a set of names: their order is no value.
std::string CategoryNames(const std::u16string& list) {
    std::set<std::u16string> names;
    ForEachCategory(list, [&](std::u16string name) { names.insert(std::move(name)); });
    std::string out;
    for (const std::u16string& name : names) out += (out.empty() ? "" : ",") + ToUtf8(name);
    return out;
}

void PutValue(Form& form, DWORD tag, const BYTE* p, size_t n) {
    if (IsText(tag)) {
        std::string text = Utf8OfUtf16Le(Bytes(p, p + n));
        if (tag == PIMPR_CATEGORIES) text = CategoryNames(ToUtf16(text));
        if (!text.empty()) form[tag] = text;
    } else if (std::any_of(p, p + n, [](BYTE b) { return b != 0; })) {
        form[tag] = std::string(reinterpret_cast<const char*>(p), n);
    }
}

std::vector<DWORD> TableOf(DWORD kind) {
    return kind == 1 ? std::vector<DWORD>(std::begin(kAppointmentTags), std::end(kAppointmentTags))
                     : std::vector<DWORD>(std::begin(kTaskTags), std::end(kTaskTags));
}

// A keeper's packet as a form (its UTC times moved by offsetHours); the
// tags it names as left out go to *omitted when given.
Form PacketForm(const Bytes& packet, int offsetHours, std::vector<DWORD>* omitted = nullptr) {
    Form form;
    DWORD kind = 0;
    for (const auto& [tag, value] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size()))) {
        const BYTE* p = static_cast<const BYTE*>(value);
        if (tag == PKT_ITEM_KIND) kind = PacketReadU32(value);
        if (tag == PKT_OMITTED_PROPS && omitted)
            for (DWORD at = 0; at + 4 <= PacketBlobSize(value); at += 4)
                omitted->push_back(PacketReadU32(PacketBlobBytes(value) + at));
        if (IsText(tag)) {
            const std::u16string text = ReadPacketText(value);
            form[tag] = tag == PIMPR_CATEGORIES ? CategoryNames(text) : ToUtf8(text);
            if (form[tag].empty()) form.erase(tag);
        } else if (IsTime(tag)) {
            ULONGLONG t = PacketReadU64(value);
            if (IsLocalInPacket(kind, tag)) t += static_cast<ULONGLONG>(offsetHours * kHour);
            form[tag] = TimeBytes(t);
        } else if ((tag & 0xFFFF) == PKT_TYPE_UI4 || (tag & 0xFFFF) == PKT_TYPE_BOOLEAN) {
            PutValue(form, tag, p, 4);
        }
    }
    const std::vector<DWORD> tags = TableOf(kind);
    for (auto it = form.begin(); it != form.end();)
        it = std::find(tags.begin(), tags.end(), it->first) == tags.end() ? form.erase(it) : std::next(it);
    return form;
}

// The device's items of that subject as forms (the device current).
std::vector<Form> DeviceCalendarForms(const std::string& subject) {
    std::vector<Form> forms;
    for (int folder : {olFolderCalendar, olFolderTasks}) {
        std::vector<CEOID> oids;
        qb::poom::ListItems(folder, &oids);
        for (CEOID oid : oids) {
            Bytes b;
            if (qb::poom::ReadItemProp(oid, PIMPR_SUBJECT, &b) != S_OK || Utf8OfUtf16Le(b) != subject) continue;
            Form form;
            for (DWORD tag : TableOf(folder == olFolderCalendar ? 1 : 2))
                if (qb::poom::ReadItemProp(oid, tag, &b) == S_OK) PutValue(form, tag, b.data(), b.size());
            forms.push_back(std::move(form));
        }
    }
    return forms;
}

CalendarForms ReadCalendarItem(const std::string& subject, int offsetHours) {
    CalendarForms forms;
    const Bytes packet = DesktopCalendarPacket(subject);
    EXPECT_FALSE(packet.empty()) << subject << " is not in the keeper";
    forms.keeper = PacketForm(packet, offsetHours, &forms.omitted);
    MachineScope onDevice(Device());
    const std::vector<Form> device = DeviceCalendarForms(subject);
    if (!device.empty()) forms.device = device.front();
    return forms;
}

// A keeper's packet with one text put (replaced, or added at its end), or
// taken away (null): a desktop user's edit.
HRESULT EditKeptText(const std::string& subject, DWORD tag, const char16_t* text) {
    MachineScope onDesktop(Desktop());
    for (const KeptPacket& kept : ListKeptPackets()) {
        CPacketBuffer edited;
        if (!ResetPacket(&edited, static_cast<UINT>(kept.packet.size()) + 64)) return E_OUTOFMEMORY;
        bool mine = false, put = false;
        for (const auto& [t, value] : CPacketWalk(kept.packet.data(), static_cast<UINT>(kept.packet.size()))) {
            if (t == PIMPR_SUBJECT && ToUtf8(ReadPacketText(value)) == subject) mine = true;
            if (t != tag) {
                CopyPacketProperty(&edited, t, value);
            } else if (text && !put) {
                AppendProperty(&edited, t, text);
                put = true;
            }
        }
        if (!mine) continue;
        if (text && !put) AppendProperty(&edited, tag, text);
        return WriteKeptPacket(kept.dwId, edited.m_pStart, PacketSize(&edited), nullptr);
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// ---- The world ---------------------------------------------------------------------------

class PimRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenTwoSidedWorld(folder_, &world_, &agent_, [] {
            // The device joins multi-valued texts with a semicolon.
            ASSERT_EQ(RegSetString(Device(), HKEY_LOCAL_MACHINE, u"nls\\overrides", u"SList", u";"), ERROR_SUCCESS);
        }));
    }
    void TearDown() override { CloseTwoSidedWorld(&agent_); }

    SyncReport Sync(ConflictWinner winner = ConflictWinner::Desktop) {
        SyncOptions options;
        options.winner = winner;
        SyncReport report = RunSync(world_, *agent_, options);
        EXPECT_TRUE(report.Succeeded()) << SummaryTable(report);
        return report;
    }
    void ExpectNothingMoves() {
        const SyncReport again = Sync();
        EXPECT_EQ(again.Moved(), 0u) << SummaryTable(again);
    }

    TempFolder folder_{"qbpim"};
    SimWorld world_;
    std::unique_ptr<DeviceAgent> agent_;
};

TEST_F(PimRoundTrip, EveryFieldTravelsAndAPictureFollowsTheSideItCameFrom) {
    const Bytes gif = MakeTestPicture(PictureKind::Gif, 20, 20, 2);
    const Bytes wide = MakeTestPicture(PictureKind::Jpeg, 151, 100);
    const Bytes png = MakeTestPicture(PictureKind::Png, 200, 120);
    const Bytes own = MakeTestPicture(PictureKind::Png, 30, 60);
    struct Step {
        const char* what;
        std::function<HRESULT()> change;
        const Bytes* ann;  // Ann's picture on both sides (none: no picture)
        UINT evanWidth, evanHeight;  // Evan's picture on the device, converted
        const Bytes* evan = nullptr;  // or the same bytes on both sides (with 0 x 0: none)
    };
    const Step steps[] = {
        {"the device's animation stays its bytes, the desktop's picture is converted",
         [&] {
             HRESULT hr = AddDevice(DeviceContact("Ann", "Lee").WithPicture(gif).Values());
             return SUCCEEDED(hr) ? Book().Add(DesktopContact("Evan", "Park").WithPicture(png, "image/png").Values())
                                  : hr;
         },
         &gif, 150, 90},
        {"a desktop edit sends the device's picture back as it is, not a one-frame JPEG of it",
         [&] { return Book().Change("Ann Lee", {Text(PR_MOBILE_TELEPHONE_NUMBER_A, "+1 555 0101")}); }, &gif, 150, 90},
        {"the device's new picture replaces the one the desktop got from it",
         [&] { return ChangeDevice("Ann Lee", {RecBlob(PIMPR_PICTURE, wide)}); }, &wide, 150, 90},
        {"the next desktop edit does not undo it",
         [&] { return Book().Change("Ann Lee", {Text(PR_NICKNAME_A, "Annie")}); }, &wide, 150, 90},
        {"its deletion on the device deletes it",
         [&] { return ChangeDevice("Ann Lee", {RecDeleted(PIMPR_PICTURE)}); }, nullptr, 150, 90},
        {"a desktop edit does not bring it back", [&] { return Book().Change("Ann Lee", {Text(PR_NICKNAME_A, "Ann")}); },
         nullptr, 150, 90},
        {"a device edit keeps the desktop's list without a default index, and its picture",
         [&] { return ChangeDevice("Evan Park", {RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"+1 555 0202")}); }, nullptr,
         150, 90},
        {"the device's new picture replaces the desktop's own",
         [&] { return ChangeDevice("Evan Park", {RecBlob(PIMPR_PICTURE, wide)}); }, nullptr, 0, 0, &wide},
        {"a picture the desktop user sets goes to the device",
         [&] { return Book().Change("Evan Park", {Text(kPictureMime, "image/png"), Binary(PR_ICON, own)}); },
         nullptr, 30, 60},
        {"its deletion on the device deletes the desktop's own",
         [&] { return ChangeDevice("Evan Park", {RecDeleted(PIMPR_PICTURE)}); }, nullptr, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.change(), S_OK);
        Sync();
        const Picture evan = step.evan ? Picture::Same : step.evanWidth ? Picture::Converted : Picture::None;
        ExpectContacts({{"Ann Lee", 1, step.ann ? Picture::Same : Picture::None, 0, 0, {}, {}, step.ann},
                        {"Evan Park", 1, evan, step.evanWidth, step.evanHeight, {}, {}, step.evan}});
        ExpectNothingMoves();
    }
}

TEST_F(PimRoundTrip, ValuesThatCannotTravelStayWhereTheyAreWhenTheOtherSideEdits) {
    const std::string note(140000, 'n');  // 280,002 bytes as a packet value
    const std::string address(300 * 1024, 'e');
    Bytes huge(1024 * 1024);
    for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<BYTE>(i * 31 + (i >> 9));
    Bytes bitmap(2048, 0x42);  // a picture the desktop's imaging cannot read
    bitmap[0] = 'B';
    bitmap[1] = 'M';
    ASSERT_EQ(Book().Add({Text(PR_DISPLAY_NAME_A, "Cara Diaz"), Text(PR_COMMENT_A, note), Text(PR_EMAIL_ADDRESS_A, address),
                          Text(PR_MOBILE_TELEPHONE_NUMBER_A, "1")}),
              S_OK);
    const std::u16string body(140000, u'd');
    ASSERT_EQ(AddDevice({RecText(PIMPR_FILEAS, u"Dan Eads"), RecText(PIMPR_BODY_TEXT, body),
                         RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"2"), RecBlob(PIMPR_PICTURE, huge)}),
              S_OK);
    ASSERT_EQ(AddDevice({RecText(PIMPR_FILEAS, u"Eve Fox"), RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"3"),
                         RecBlob(PIMPR_PICTURE, bitmap)}),
              S_OK);
    // Two values that each fit in a packet but not together: the writer
    // leaves the later one out (the street of the address book's order, the
    // body of the device's table), and the receiver keeps it, since its own
    // writer leaves it out too.
    const std::string comment(100000, 'c');  // 200,002 bytes as a packet value
    const std::string street(40000, 's');    // 80,002 bytes
    ASSERT_EQ(Book().Add({Text(PR_DISPLAY_NAME_A, "Ida Jo"), Text(PR_COMMENT_A, comment),
                          Text(PR_STREET_ADDRESS_A, street), Text(PR_MOBILE_TELEPHONE_NUMBER_A, "4")}),
              S_OK);
    const std::u16string halfBody(100000, u'b'), homeStreet(40000, u'h');
    ASSERT_EQ(AddDevice({RecText(PIMPR_FILEAS, u"Lea Mo"), RecText(PIMPR_BODY_TEXT, halfBody),
                         RecText(PIMPR_HOME_ADDRESS_STREET, homeStreet), RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"5")}),
              S_OK);
    std::vector<Expected> expected = {
        {"Cara Diaz", 1, Picture::None, 0, 0, {PIMPR_BODY_TEXT, PIMPR_EMAIL1_ADDRESS}},
        {"Dan Eads", 1, Picture::DeviceOnly, 0, 0, {}, {PIMPR_BODY_TEXT}},
        {"Eve Fox", 1, Picture::DeviceOnly},
        {"Ida Jo", 1, Picture::None, 0, 0, {PIMPR_BUSINESS_ADDRESS_STREET}},
        {"Lea Mo", 1, Picture::None, 0, 0, {}, {PIMPR_BODY_TEXT}},
    };
    Sync();
    ExpectContacts(expected);
    ExpectNothingMoves();

    // Each side edits what the other could not send it.
    ASSERT_EQ(ChangeDevice("Cara Diaz", {RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"11")}), S_OK);
    ASSERT_EQ(Book().Change("Dan Eads", {Text(PR_MOBILE_TELEPHONE_NUMBER_A, "22")}), S_OK);
    ASSERT_EQ(Book().Change("Eve Fox", {Text(PR_MOBILE_TELEPHONE_NUMBER_A, "33")}), S_OK);
    ASSERT_EQ(ChangeDevice("Ida Jo", {RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"44")}), S_OK);
    ASSERT_EQ(Book().Change("Lea Mo", {Text(PR_MOBILE_TELEPHONE_NUMBER_A, "55")}), S_OK);
    Sync();
    ExpectContacts(expected);
    ExpectNothingMoves();
    {
        MachineScope onDevice(Device());
        const auto contacts = DeviceContacts();
        Bytes kept;
        ASSERT_EQ(qb::poom::ReadItemProp(contacts.find("Dan Eads")->second, PIMPR_PICTURE, &kept), S_OK);
        EXPECT_TRUE(kept == huge) << "the 1 MB picture";
        ASSERT_EQ(qb::poom::ReadItemProp(contacts.find("Eve Fox")->second, PIMPR_PICTURE, &kept), S_OK);
        EXPECT_TRUE(kept == bitmap);
        const Form lea = DeviceForm(contacts.find("Lea Mo")->second);
        EXPECT_EQ(lea.at(PIMPR_BODY_TEXT).size(), halfBody.size());
        EXPECT_EQ(lea.at(PIMPR_HOME_ADDRESS_STREET).size(), homeStreet.size());
    }
    const auto desktop = Book().Read();
    EXPECT_EQ(desktop.find("Cara Diaz")->second.at(PIMPR_BODY_TEXT).size(), note.size());
    EXPECT_EQ(desktop.find("Cara Diaz")->second.at(PIMPR_EMAIL1_ADDRESS).size(), address.size());
    EXPECT_EQ(desktop.find("Ida Jo")->second.at(PIMPR_BODY_TEXT).size(), comment.size());
    EXPECT_EQ(desktop.find("Ida Jo")->second.at(PIMPR_BUSINESS_ADDRESS_STREET).size(), street.size());

    // The desktop user gives Eve a picture of their own: it replaces the one
    // the desktop could not read, so the note that the device holds a
    // picture the desktop does not is no longer true. The user deletes it:
    // the device's copy goes too, and no later device edit brings it back.
    struct Step {
        const char* what;
        std::function<HRESULT()> change;
        Picture picture;
    };
    const Bytes own = MakeTestPicture(PictureKind::Png, 30, 60);
    const Step steps[] = {
        {"a picture of the desktop's own replaces the unreadable one",
         [&] { return Book().Change("Eve Fox", {Text(kPictureMime, "image/png"), Binary(PR_ICON, own)}); },
         Picture::Converted},
        {"its deletion deletes the device's copy",
         [&] { return Book().Change("Eve Fox", {}, {PR_ICON, kPictureMime}); }, Picture::None},
        {"a device edit brings nothing back",
         [&] { return ChangeDevice("Eve Fox", {RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"333")}); }, Picture::None},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.change(), S_OK);
        Sync();
        expected[2] = {"Eve Fox", 1, step.picture, 30, 60};
        ExpectContacts(expected);
        ExpectNothingMoves();
    }
}

TEST_F(PimRoundTrip, TheSameContactMadeOnBothSidesStaysOneWhateverFormItsAddressHas) {
    // Made in the address book with one address (no list, no default
    // index), and on the device with it as e-mail 1.
    ASSERT_EQ(Book().Add({Text(PR_DISPLAY_NAME_A, "Gina Holt"), Text(PR_GIVEN_NAME_A, "Gina"),
                          Text(PR_SURNAME_A, "Holt"), Text(PR_EMAIL_ADDRESS_A, "gina@example.com"),
                          Text(PR_MOBILE_TELEPHONE_NUMBER_A, "+1 555 0150")}),
              S_OK);
    ASSERT_EQ(AddDevice({RecText(PIMPR_FILEAS, u"Gina Holt"), RecText(PIMPR_FIRST_NAME, u"Gina"),
                         RecText(PIMPR_LAST_NAME, u"Holt"), RecText(PIMPR_EMAIL1_ADDRESS, u"gina@example.com"),
                         RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"+1 555 0150")}),
              S_OK);
    // The same but for a second address on the device: two contacts.
    ASSERT_EQ(Book().Add({Text(PR_DISPLAY_NAME_A, "Hal Ives"), Text(PR_EMAIL_ADDRESS_A, "hal@example.com")}), S_OK);
    ASSERT_EQ(AddDevice({RecText(PIMPR_FILEAS, u"Hal Ives"), RecText(PIMPR_EMAIL1_ADDRESS, u"hal@example.com"),
                         RecText(PIMPR_EMAIL2_ADDRESS, u"ives@example.com")}),
              S_OK);
    const SyncReport report = Sync();
    size_t duplicates = 0;
    for (const TypeSync& t : report.types)
        if (t.type == "Address")
            for (const PacketTransfer& p : t.result.fromDevice) duplicates += p.duplicate ? 1 : 0;
    EXPECT_EQ(duplicates, 1u) << SummaryTable(report);
    ExpectContacts({{"Gina Holt", 1}, {"Hal Ives", 2}});
    ExpectNothingMoves();
}

TEST_F(PimRoundTrip, AppointmentsAndTasksKeepTheirTimesWhateverTheSeasonOfTheClock) {
    // A zone one hour east of UTC with summer time, the clock in June.
    Device().SetTimeZoneKey(u"W. Europe Standard Time");
    Device().SetClock(At(2024, 6, 15, 10));
    const std::u16string body(140000, u'p');
    {
        MachineScope onDevice(Device());
        // 09:00 on a winter date, with a note no packet can carry; a task
        // whose reminder is at 08:30 on that date.
        const std::u16string planning = u"Planning", room = u"Room 4", taxes = u"File the return";
        std::vector<CEPROPVAL> appointment = {
            RecText(PIMPR_SUBJECT, planning), RecTime(PIMPR_START, At(2024, 3, 11, 9)),
            RecTime(PIMPR_END, At(2024, 3, 11, 10)), RecText(PIMPR_LOCATION, room), RecText(PIMPR_BODY_TEXT, body)};
        CEOID oid = 0;
        ASSERT_EQ(qb::poom::CreateItem(olFolderCalendar, appointment.data(), static_cast<WORD>(appointment.size()),
                                       &oid),
                  S_OK);
        CEPROPVAL set{};
        set.propid = PIMPR_REMINDER_SET;
        set.val.ulVal = 1;
        std::vector<CEPROPVAL> task = {RecText(PIMPR_SUBJECT, taxes), set,
                                       RecTime(PIMPR_TASK_DUE_DATE, At(2024, 3, 15, 0)),
                                       RecTime(PIMPR_TASK_REMINDER_TIME, At(2024, 3, 11, 8, 30))};
        ASSERT_EQ(qb::poom::CreateItem(olFolderTasks, task.data(), static_cast<WORD>(task.size()), &oid), S_OK);
    }
    // The desktop's appointment at 07:00 UTC on a summer date: 09:00 there.
    ASSERT_EQ(AddDesktopAppointment("Site visit", {2024, 8, 5, 7, 0}), S_OK);
    Sync();

    struct Item {
        const char* subject;
        int offset;  // hours east of UTC on the item's date
        bool bodyOnDeviceOnly;
    };
    const Item items[] = {{"Planning", 1, true}, {"File the return", 1, false}, {"Site visit", 2, false}};
    auto expectSame = [&](const char* renamed) {
        for (const Item& item : items) {
            const std::string subject = renamed && std::string(item.subject) == "Planning" ? renamed : item.subject;
            SCOPED_TRACE(subject);
            CalendarForms forms = ReadCalendarItem(subject, item.offset);
            if (item.bodyOnDeviceOnly) {
                EXPECT_EQ(forms.omitted, std::vector<DWORD>{PIMPR_BODY_TEXT});
                EXPECT_EQ(forms.device[PIMPR_BODY_TEXT].size(), body.size()) << "the note stays on the device";
                EXPECT_EQ(forms.keeper.count(PIMPR_BODY_TEXT), 0u);
                forms.device.erase(PIMPR_BODY_TEXT);
            }
            EXPECT_TRUE(forms.keeper == forms.device) << Differences(forms.keeper, forms.device);
            EXPECT_EQ(forms.device.count(PIMPR_SUBJECT), 1u);
        }
    };
    expectSame(nullptr);
    // The times themselves: the winter appointment went at 08:00 UTC though
    // the device's clock is in summer time.
    const Bytes planning = DesktopCalendarPacket("Planning");
    for (const auto& [tag, value] : CPacketWalk(planning.data(), static_cast<UINT>(planning.size()))) {
        if (tag == PIMPR_START) {
            EXPECT_EQ(PacketReadU64(value), At(2024, 3, 11, 8));
        }
    }
    ExpectNothingMoves();

    // The desktop edits the appointment and the task: their times stay, and
    // so does the note the desktop never had.
    ASSERT_EQ(EditKeptText("Planning", PIMPR_SUBJECT, u"Planning (room 2)"), S_OK);
    ASSERT_EQ(EditKeptText("File the return", PIMPR_BODY_TEXT, u"With the receipts"), S_OK);
    Sync();
    expectSame("Planning (room 2)");
    ExpectNothingMoves();
}


// ---- Appointments through Pocket Outlook's object model ----------------------------------

struct CBstr {
    explicit CBstr(const char16_t* t) : b(SysAllocString(t)) {}
    ~CBstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
    BSTR b;
};

// Logged on to Pocket Outlook while it lives.
struct PoomApp {
    PoomApp() {
        com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        hr = CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp2,
                              reinterpret_cast<void**>(&app));
        if (SUCCEEDED(hr)) hr = app->Logon(0);
    }
    ~PoomApp() {
        if (app) { app->Logoff(); app->Release(); }
        if (com) CoUninitialize();
    }
    bool com = false;
    HRESULT hr = E_FAIL;
    IPOutlookApp2* app = nullptr;
};

DATE DateAt(WORD year, WORD month, WORD day, WORD hour) {
    SYSTEMTIME st{year, month, 0, day, hour, 0, 0, 0};
    DATE date = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
    return date;
}

// A new appointment of that subject and times, not yet saved; null when it
// cannot be made.
IAppointment* NewAppointment(IPOutlookApp2* app, const char16_t* subject, DATE start, DATE end) {
    IDispatch* d = nullptr;
    if (FAILED(app->CreateItem(olAppointmentItem, &d))) return nullptr;
    IAppointment* a = nullptr;
    if (FAILED(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&a)))) a = nullptr;
    d->Release();
    if (a) {
        a->put_Subject(CBstr(subject));
        a->put_Start(start);
        a->put_End(end);
    }
    return a;
}

// A device appointment of one whole day, made through the object model.
void AddAllDayAppointment(const char16_t* subject, DATE day) {
    MachineScope onDevice(Device());
    PoomApp poom;
    ASSERT_EQ(poom.hr, S_OK);
    IAppointment* a = NewAppointment(poom.app, subject, day, day + 1);
    ASSERT_NE(a, nullptr);
    a->put_AllDayEvent(VARIANT_TRUE);
    EXPECT_EQ(a->Save(), S_OK);
    a->Release();
}

// The appointment or task of that subject, 0 when there is none.
CEOID FindCal(const std::string& subject) {
    for (int folder : {olFolderCalendar, olFolderTasks}) {
        std::vector<CEOID> oids;
        qb::poom::ListItems(folder, &oids);
        for (CEOID oid : oids) {
            Bytes b;
            if (qb::poom::ReadItemProp(oid, PIMPR_SUBJECT, &b) == S_OK && Utf8OfUtf16Le(b) == subject) return oid;
        }
    }
    return 0;
}

// What the object model tells of a device appointment: its times, all-day
// flag, pattern and exceptions (each changed occurrence's subject and start).
std::string DescribeAppointment(const std::string& subject) {
    MachineScope onDevice(Device());
    PoomApp poom;
    std::ostringstream out;
    CEOID oid = FindCal(subject);
    if (!oid) return "<none>";
    IDispatch* d = nullptr;
    if (FAILED(poom.app->GetItemFromOid(static_cast<long>(oid), &d))) return "<no item>";
    IAppointment* a = nullptr;
    d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&a));
    d->Release();
    DATE s = 0, e = 0;
    a->get_Start(&s);
    a->get_End(&e);
    VARIANT_BOOL allDay = 0, rec = 0;
    a->get_AllDayEvent(&allDay);
    a->get_IsRecurring(&rec);
    out.precision(12);
    out << "start " << s << " end " << e << " allday " << (allDay != 0) << " rec " << (rec != 0);
    if (rec) {
        IRecurrencePattern* p = nullptr;
        a->GetRecurrencePattern(&p);
        long type = 0, occ = 0, mask = 0;
        p->get_RecurrenceType(&type);
        p->get_Occurrences(&occ);
        p->get_DayOfWeekMask(&mask);
        out << " type " << type << " occ " << occ << " mask " << mask;
        IExceptions* ex = nullptr;
        p->get_Exceptions(&ex);
        int n = 0;
        ex->get_Count(&n);
        out << " exceptions " << n;
        for (int i = 1; i <= n; ++i) {
            IException* x = nullptr;
            ex->Item(i, &x);
            DATE od = 0;
            VARIANT_BOOL del = 0;
            x->get_OriginalDate(&od);
            x->get_Deleted(&del);
            out << " [" << od << (del ? " deleted" : "");
            if (!del) {
                IAppointment* o = nullptr;
                if (SUCCEEDED(x->get_AppointmentItem(&o)) && o) {
                    BSTR subj = nullptr;
                    o->get_Subject(&subj);
                    DATE os = 0;
                    o->get_Start(&os);
                    out << " subj " << (subj ? ToUtf8(std::u16string(subj, SysStringLen(subj))) : "") << " start " << os;
                    SysFreeString(subj);
                    o->Release();
                }
            }
            out << "]";
            x->Release();
        }
        ex->Release();
        p->Release();
    }
    a->Release();
    return out.str();
}

// The device writes an all-day appointment's start and end in its local time
// and a changed occurrence inline behind its exception's date, but reads
// every start and end as UTC and a changed occurrence only from its own
// packet: the desktop's side hands them back in that form, so that a desktop
// edit neither moves an all-day day's end to the next day nor undoes the
// change of an occurrence.
TEST_F(PimRoundTrip, AnAllDayDayAndAChangedOccurrenceStayThroughADesktopEdit) {
    Device().SetTimeZoneKey(u"W. Europe Standard Time");
    Device().SetClock(At(2024, 6, 15, 10));
    // A day of winter, the device's clock in summer.
    ASSERT_NO_FATAL_FAILURE(AddAllDayAppointment(u"Holiday", DateAt(2024, 3, 11, 0)));
    {
        MachineScope onDevice(Device());
        PoomApp poom;
        ASSERT_EQ(poom.hr, S_OK);
        IAppointment* a = nullptr;
        // Weekly, its second occurrence two hours later under another
        // subject, its third deleted.
        const DATE start = DateAt(2024, 3, 4, 9);
        a = NewAppointment(poom.app, u"Weekly", start, start + 1.0 / 24);
        ASSERT_NE(a, nullptr);
        IRecurrencePattern* p = nullptr;
        ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
        p->put_RecurrenceType(olRecursWeekly);
        p->put_DayOfWeekMask(2);
        p->put_Occurrences(6);
        p->Release();
        ASSERT_EQ(a->Save(), S_OK);
        ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
        IAppointment* o = nullptr;
        ASSERT_EQ(p->GetOccurrence(std::trunc(start) + 7, &o), S_OK);
        o->put_Subject(CBstr(u"Weekly moved"));
        o->put_Start(start + 7 + 2.0 / 24);
        o->put_End(start + 7 + 3.0 / 24);
        ASSERT_EQ(o->Save(), S_OK);
        o->Release();
        ASSERT_EQ(p->GetOccurrence(std::trunc(start) + 14, &o), S_OK);
        ASSERT_EQ(o->Delete(), S_OK);
        o->Release();
        p->Release();
        a->Release();
    }
    const std::string holiday = DescribeAppointment("Holiday"), weekly = DescribeAppointment("Weekly");
    EXPECT_NE(weekly.find("Weekly moved"), std::string::npos) << weekly;
    Sync();
    ExpectNothingMoves();
    ASSERT_EQ(EditKeptText("Holiday", PIMPR_LOCATION, u"Home"), S_OK);
    ASSERT_EQ(EditKeptText("Weekly", PIMPR_LOCATION, u"Room 9"), S_OK);
    Sync();
    EXPECT_EQ(DescribeAppointment("Holiday"), holiday);
    EXPECT_EQ(DescribeAppointment("Weekly"), weekly);
    ExpectNothingMoves();
}

// ---- Contacts: a picture's change, a conflict's winner, e-mail slots, addresses, bitmaps ----

// The device's three e-mail slots of a contact (empty: none); an address of
// more than 1,000 characters reads as "<large>".
std::vector<std::string> DeviceSlots(const std::string& name) {
    const auto contacts = DeviceContacts();
    const auto it = contacts.find(name);
    if (it == contacts.end()) return {"<no contact>"};
    MachineScope onDevice(Device());
    const Form form = DeviceForm(it->second);
    std::vector<std::string> slots;
    for (DWORD tag : kEmailTags) {
        const auto v = form.find(tag);
        slots.push_back(v == form.end() ? "" : v->second.size() > 1000 ? "<large>" : v->second);
    }
    return slots;
}

// The desktop's addresses of a contact, the list's first three (or its one
// address), an address of more than 1,000 characters as "<large>".
std::vector<std::string> DesktopAddresses(const std::string& name) {
    const auto contacts = Book().Read();
    const auto it = contacts.find(name);
    if (it == contacts.end()) return {"<no contact>"};
    std::vector<std::string> addresses;
    for (DWORD tag : kEmailTags)
        if (const auto v = it->second.find(tag); v != it->second.end())
            addresses.push_back(v->second.size() > 1000 ? "<large>" : v->second);
    return addresses;
}

// A change of a contact's picture on one side against the other side's
// unchanged contact travels: the device's new picture replaces the desktop's
// own, and its deletion deletes it. A contact changed on both sides ends as
// the configured winner has it on both sides, its picture included: the
// device that lost takes back the picture the desktop got from it, the
// desktop that lost takes the device's picture even where only the desktop
// changed its own. Every row runs once under each winner.
TEST_F(PimRoundTrip, APictureChangedOnOneSideTravelsAndAConflictsWinnerHoldsOnBothSides) {
    const Bytes gif = MakeTestPicture(PictureKind::Gif, 20, 20, 2);
    const Bytes png = MakeTestPicture(PictureKind::Png, 200, 120);  // the desktop's own: 150 x 90 on the device
    const Bytes png2 = MakeTestPicture(PictureKind::Png, 30, 60);
    const Bytes wide = MakeTestPicture(PictureKind::Jpeg, 151, 100);
    struct Outcome {
        Picture picture;
        const Bytes* bytes = nullptr;  // Same: these bytes (null: the same bytes, the old 150 x 90 JPEG)
        UINT w = 0, h = 0;             // Converted: the desktop's own at w x h
    };
    struct Row {
        const char* what;
        bool fromDevice;            // made on the device with `gif`, else on the desktop with `png`
        const Bytes* deskPicture;   // what the desktop user sets (null: nothing)
        bool deskPhone;             // the desktop user changes the mobile number
        const Bytes* devPicture;    // what the device user sets (null: nothing)
        bool devDeletes;            // the device user deletes the picture
        bool devPhone;              // the device user changes the mobile number
        Outcome desk, dev;          // afterwards, when the desktop wins and when the device wins
    };
    const Outcome wideOnBoth{Picture::Same, &wide, 0, 0};
    const Row rows[] = {
        {"the device's new picture for the desktop's own", false, nullptr, false, &wide, false, false, wideOnBoth,
         wideOnBoth},
        {"the device deletes the desktop's own", false, nullptr, false, nullptr, true, false, {Picture::None},
         {Picture::None}},
        {"the desktop's own for the one it got from the device", true, &png2, false, nullptr, false, false,
         {Picture::Converted, nullptr, 30, 60}, {Picture::Converted, nullptr, 30, 60}},
        {"both change the picture", false, &png2, false, &wide, false, false, {Picture::Converted, nullptr, 30, 60},
         wideOnBoth},
        {"both change the picture the desktop got from the device", true, &png2, false, &wide, false, false,
         {Picture::Converted, nullptr, 30, 60}, wideOnBoth},
        {"the device changes the picture it sent, the desktop the number", true, nullptr, true, &wide, false, false,
         {Picture::Same, &gif}, wideOnBoth},
        {"the desktop changes its own, the device the number", false, &png2, false, nullptr, false, true,
         {Picture::Converted, nullptr, 30, 60}, {Picture::Same, nullptr}},
    };
    const ConflictWinner winners[] = {ConflictWinner::Desktop, ConflictWinner::Device};
    auto nameOf = [](size_t row, ConflictWinner w) {
        return "Pia" + std::to_string(row) + " " + (w == ConflictWinner::Desktop ? "Desk" : "Dev");
    };
    std::vector<Expected> made;
    for (ConflictWinner w : winners)
        for (size_t i = 0; i < std::size(rows); ++i) {
            const std::string first = "Pia" + std::to_string(i), last = w == ConflictWinner::Desktop ? "Desk" : "Dev";
            if (rows[i].fromDevice) {
                ASSERT_EQ(AddDevice(DeviceContact(first, last).WithPicture(gif).Values()), S_OK);
                made.push_back({nameOf(i, w), 1, Picture::Same, 0, 0, {}, {}, &gif});
            } else {
                ASSERT_EQ(Book().Add(DesktopContact(first, last).WithPicture(png, "image/png").Values()), S_OK);
                made.push_back({nameOf(i, w), 1, Picture::Converted, 150, 90});
            }
        }
    Sync();
    ExpectContacts(made);
    ExpectNothingMoves();

    std::vector<Expected> after;
    for (ConflictWinner w : winners) {
        SCOPED_TRACE(w == ConflictWinner::Desktop ? "the desktop wins" : "the device wins");
        std::set<std::string> conflicted;
        for (size_t i = 0; i < std::size(rows); ++i) {
            const Row& r = rows[i];
            const std::string name = nameOf(i, w);
            std::vector<SPropValue> desk;
            // (Literal texts: the values point at them.)
            if (r.deskPicture) {
                desk.push_back(qb::props::Text(kPictureMime, "image/png"));
                desk.push_back(Binary(PR_ICON, *r.deskPicture));
            }
            if (r.deskPhone) desk.push_back(qb::props::Text(PR_MOBILE_TELEPHONE_NUMBER_A, "+1 555 0001"));
            std::vector<CEPROPVAL> dev;
            if (r.devPicture) dev.push_back(RecBlob(PIMPR_PICTURE, *r.devPicture));
            if (r.devDeletes) dev.push_back(RecDeleted(PIMPR_PICTURE));
            if (r.devPhone) dev.push_back(RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"+1 555 0002"));
            if (!desk.empty()) {
                ASSERT_EQ(Book().Change(name, desk), S_OK);
            }
            if (!dev.empty()) {
                ASSERT_EQ(ChangeDevice(name, dev), S_OK);
            }
            if (!desk.empty() && !dev.empty()) conflicted.insert(name);
            const Outcome& o = w == ConflictWinner::Desktop ? r.desk : r.dev;
            after.push_back({name, 1, o.picture, o.w, o.h, {}, {}, o.bytes});
        }
        const SyncReport report = Sync(w);
        // The conflict lines name each contact changed on both sides and
        // the winner that was kept.
        const TypeSync* contacts = report.Find("Address");
        ASSERT_NE(contacts, nullptr);
        std::set<std::string> lines;
        for (const ConflictRecord& c : contacts->result.conflicts) {
            lines.insert(c.title);
            EXPECT_EQ(c.desktopWon, w == ConflictWinner::Desktop) << c.title;
        }
        EXPECT_EQ(lines, conflicted) << SummaryTable(report);
        ExpectNothingMoves();
    }
    ExpectContacts(after);

    // The winner's number on both sides; where the device won over the
    // desktop's new picture, both hold the picture the device had: the
    // desktop's former one as it was sent.
    const auto desktop = Book().Read();
    const Form& deskWon = desktop.find(nameOf(5, ConflictWinner::Desktop))->second;
    const Form& devWon = desktop.find(nameOf(6, ConflictWinner::Device))->second;
    EXPECT_EQ(deskWon.at(PIMPR_MOBILE_TELEPHONE_NUMBER), "+1 555 0001");
    EXPECT_EQ(devWon.at(PIMPR_MOBILE_TELEPHONE_NUMBER), "+1 555 0002");
    EXPECT_EQ(PictureSize(devWon.at(PIMPR_PICTURE)), std::make_pair(150u, 90u));
}

// An e-mail address too large for any packet stays on its side, and the
// other addresses travel around it, each in its slot: the side that could
// not take it keeps the slot for it (the desktop notes that the device holds
// an address there), so that neither side's edit of another field deletes
// the addresses the other could not send, and a change of one that travels
// reaches the other side. Once the large address goes, the slots close up.
TEST_F(PimRoundTrip, AnAddressTooLargeForAPacketLeavesTheOtherAddressesTravelling) {
    const std::u16string huge(300 * 1024, u'e');
    const std::string hugeText(300 * 1024, 'e');
    ASSERT_EQ(AddDevice({RecText(PIMPR_FILEAS, u"Ida Ek"), RecText(PIMPR_EMAIL1_ADDRESS, huge),
                         RecText(PIMPR_EMAIL2_ADDRESS, u"ida@ex.com"), RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"1")}),
              S_OK);
    ASSERT_EQ(AddDevice({RecText(PIMPR_FILEAS, u"Jon Fry"), RecText(PIMPR_EMAIL1_ADDRESS, u"jon@ex.com"),
                         RecText(PIMPR_EMAIL2_ADDRESS, huge), RecText(PIMPR_EMAIL3_ADDRESS, u"fry@ex.com"),
                         RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"2")}),
              S_OK);
    std::vector<LPSTR> storage;
    ASSERT_EQ(Book().Add({Text(PR_DISPLAY_NAME_A, "Kay Gil"), Text(PR_MOBILE_TELEPHONE_NUMBER_A, "3"),
                          qb::props::Texts(PR_CONTACT_EMAIL_ADDRESSES_A, storage, {hugeText.c_str(), "kay@ex.com"})}),
              S_OK);

    using Slots = std::vector<std::string>;
    struct Expect {
        const char* name;
        Slots desktop;  // the desktop's addresses in order
        Slots device;   // the device's e-mails 1 to 3
    };
    struct Step {
        const char* what;
        std::function<HRESULT()> change;
        std::vector<Expect> expected;
    };
    auto each = [](std::function<HRESULT(const char*, int)> change) {
        return [change] {
            int i = 0;
            for (const char* name : {"Ida Ek", "Jon Fry", "Kay Gil"})
                if (HRESULT hr = change(name, i++); FAILED(hr)) return hr;
            return S_OK;
        };
    };
    const std::vector<Expect> asMade = {
        {"Ida Ek", {"ida@ex.com"}, {"<large>", "ida@ex.com", ""}},
        {"Jon Fry", {"jon@ex.com", "fry@ex.com"}, {"jon@ex.com", "<large>", "fry@ex.com"}},
        {"Kay Gil", {"<large>", "kay@ex.com"}, {"", "kay@ex.com", ""}},
    };
    const Step steps[] = {
        {"made", [] { return S_OK; }, asMade},
        {"the desktop edits another field",
         each([](const char* name, int i) {
             return Book().Change(name, {Text(PR_MOBILE_TELEPHONE_NUMBER_A, "1" + std::to_string(i))});
         }),
         asMade},
        {"the device edits another field",
         each([](const char* name, int i) {
             const std::u16string phone = u"2" + ToUtf16(std::to_string(i));
             return ChangeDevice(name, {RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, phone)});
         }),
         asMade},
        {"the device changes an address that travels",
         [] {
             HRESULT hr = ChangeDevice("Ida Ek", {RecText(PIMPR_EMAIL2_ADDRESS, u"ida2@ex.com")});
             if (SUCCEEDED(hr)) hr = ChangeDevice("Jon Fry", {RecText(PIMPR_EMAIL3_ADDRESS, u"fry2@ex.com")});
             if (SUCCEEDED(hr)) hr = ChangeDevice("Kay Gil", {RecText(PIMPR_EMAIL2_ADDRESS, u"kay2@ex.com")});
             return hr;
         },
         {{"Ida Ek", {"ida2@ex.com"}, {"<large>", "ida2@ex.com", ""}},
          {"Jon Fry", {"jon@ex.com", "fry2@ex.com"}, {"jon@ex.com", "<large>", "fry2@ex.com"}},
          {"Kay Gil", {"<large>", "kay2@ex.com"}, {"", "kay2@ex.com", ""}}}},
        {"the device deletes its large addresses: the slots close up",
         [] {
             HRESULT hr = ChangeDevice("Ida Ek", {RecDeleted(PIMPR_EMAIL1_ADDRESS)});
             if (SUCCEEDED(hr)) hr = ChangeDevice("Jon Fry", {RecDeleted(PIMPR_EMAIL2_ADDRESS)});
             return hr;
         },
         {{"Ida Ek", {"ida2@ex.com"}, {"ida2@ex.com", "", ""}},
          {"Jon Fry", {"jon@ex.com", "fry2@ex.com"}, {"jon@ex.com", "fry2@ex.com", ""}},
          {"Kay Gil", {"<large>", "kay2@ex.com"}, {"", "kay2@ex.com", ""}}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.change(), S_OK);
        Sync();
        for (const Expect& e : step.expected) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(DesktopAddresses(e.name), e.desktop);
            EXPECT_EQ(DeviceSlots(e.name), e.device);
        }
        ExpectNothingMoves();
    }
}

// The same contact made on both sides is one when its address differs only
// by white space around it or by letter case, before the "@" or after it;
// another address keeps two.
TEST_F(PimRoundTrip, AnAddressInAnotherFormMakesNoSecondContactButAnotherAddressDoes) {
    struct Row {
        const char* name;
        const char* desktop;
        const char16_t* device;
        size_t copies;
    };
    const Row rows[] = {
        {"Sam Tay", "sam@example.com", u" sam@example.com ", 1},
        {"Lou Kim", "Lou@Example.COM", u"lou@example.com", 1},
        {"Lia Orr", "lia@example.com", u"lia@Example.COM", 1},
        {"Max Ott", "Max@example.com", u"max@example.com", 1},
        {"Ned Ray", "ned@example.com", u"ned.ray@example.com", 2},
    };
    std::vector<Expected> expected;
    for (const Row& r : rows) {
        ASSERT_EQ(Book().Add({Text(PR_DISPLAY_NAME_A, r.name), Text(PR_EMAIL_ADDRESS_A, r.desktop),
                              Text(PR_MOBILE_TELEPHONE_NUMBER_A, "+1 555 0150")}),
                  S_OK);
        ASSERT_EQ(AddDevice({RecText(PIMPR_FILEAS, ToUtf16(r.name)), RecText(PIMPR_EMAIL1_ADDRESS, r.device),
                             RecText(PIMPR_MOBILE_TELEPHONE_NUMBER, u"+1 555 0150")}),
                  S_OK);
        expected.push_back({r.name, r.copies});
    }
    Sync();
    ExpectContacts(expected);
    ExpectNothingMoves();
}

// A bitmap set as a contact's picture in the address book reaches the
// device converted, as the platform's imaging component reads it; one the
// device holds reaches the desktop as it is.
TEST_F(PimRoundTrip, ABitmapPictureTravelsBothWays) {
    const Bytes desk = MakeTestPicture(PictureKind::Bmp, 200, 120);
    const Bytes dev = MakeTestPicture(PictureKind::Bmp, 40, 30, 1, true);
    ASSERT_EQ(Book().Add(DesktopContact("Bea", "Mapp").WithPicture(desk, "image/bmp").Values()), S_OK);
    ASSERT_EQ(AddDevice(DeviceContact("Ben", "Mapp").WithPicture(dev).Values()), S_OK);
    Sync();
    ExpectContacts({{"Bea Mapp", 1, Picture::Converted, 150, 90}, {"Ben Mapp", 1, Picture::Same, 0, 0, {}, {}, &dev}});
    ExpectNothingMoves();
}

// A picture the desktop got from the device does not travel back while the
// device holds it: the desktop's packet tells the device to keep its own and
// carries no bytes. A device that makes the contact anew gets the bytes: one
// that deleted the contact while the desktop changed it, and one that lost
// its item store (the re-merge sends it the desktop's contacts anew).
TEST_F(PimRoundTrip, ThePictureTheDesktopGotFromTheDeviceGoesBackOnlyToADeviceThatMakesTheContactAnew) {
    const Bytes photo = MakeTestPicture(PictureKind::Png, 160, 120);
    ASSERT_EQ(AddDevice(DeviceContact("Kit", "Lane").WithPicture(photo).Values()), S_OK);
    Sync();
    const std::vector<Expected> expected = {{"Kit Lane", 1, Picture::Same, 0, 0, {}, {}, &photo}};
    ExpectContacts(expected);

    ASSERT_EQ(Book().Change("Kit Lane", {Text(PR_MOBILE_TELEPHONE_NUMBER_A, "+1 555 0170")}), S_OK);
    const SyncReport edited = Sync();
    const TypeSync* contacts = edited.Find("Address");
    ASSERT_NE(contacts, nullptr);
    ASSERT_EQ(contacts->result.toDevice.size(), 1u) << SummaryTable(edited);
    EXPECT_LT(contacts->result.toDevice[0].size, photo.size()) << "no picture in the packet";
    ExpectContacts(expected);
    ExpectNothingMoves();

    // Deleted on the device, changed on the desktop: the change wins, and the
    // contact is made anew on the device, picture and all.
    {
        const auto device = DeviceContacts();
        MachineScope onDevice(Device());
        ASSERT_EQ(qb::poom::DeleteItem(device.find("Kit Lane")->second), S_OK);
    }
    ASSERT_EQ(Book().Change("Kit Lane", {Text(PR_MOBILE_TELEPHONE_NUMBER_A, "+1 555 0171")}), S_OK);
    Sync();
    ExpectContacts(expected);
    ExpectNothingMoves();

    // The device's item store is lost: the re-merge makes the contact anew.
    const std::string world = folder_.Path() + "/world";
    CloseTwoSidedWorld(&agent_);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(world + "/device/pim.db" + suffix);
    std::string error;
    ASSERT_EQ(OpenSimWorld(world, &world_, &error), S_OK) << error;
    agent_ = std::make_unique<DeviceAgent>(world_.partnerBit);
    ASSERT_EQ(agent_->Connect(SessionTypes()), S_OK);
    const SyncReport remerged = Sync();
    ASSERT_NE(remerged.Find("Address"), nullptr);
    EXPECT_NE(remerged.Find("Address")->result.remerge, "") << SummaryTable(remerged);
    ExpectContacts(expected);
    ExpectNothingMoves();
}

// ---- Calendar items: categories, duplicates and the hour the spring change skips ----------

// An item made on the device, or changed there, by another application.
HRESULT AddDeviceItem(int folder, const std::vector<CEPROPVAL>& props) {
    MachineScope onDevice(Device());
    CEOID oid = 0;
    return qb::poom::CreateItem(folder, props.data(), static_cast<WORD>(props.size()), &oid);
}

HRESULT ChangeDeviceItem(const std::string& subject, const std::vector<CEPROPVAL>& props) {
    MachineScope onDevice(Device());
    const CEOID oid = FindCal(subject);
    return oid ? qb::poom::SetItemProps(oid, props.data(), static_cast<WORD>(props.size()))
               : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// One value of a calendar item as a test gives it: a text, or a time or a
// number.
struct CalValue {
    DWORD tag;
    std::u16string text;
    ULONGLONG number = 0;
};
using CalValues = std::vector<CalValue>;

// The values as a device record (pointing into `values`).
std::vector<CEPROPVAL> RecordOf(const CalValues& values) {
    std::vector<CEPROPVAL> record;
    for (const CalValue& v : values)
        record.push_back(IsText(v.tag) ? RecText(v.tag, v.text)
                                       : IsTime(v.tag) ? RecTime(v.tag, v.number)
                                                       : RecLong(v.tag, static_cast<ULONG>(v.number)));
    return record;
}

// The values as a packet of that kind.
Bytes PacketOf(DWORD kind, const CalValues& values) {
    CPacketBuffer packet;
    if (!ResetPacket(&packet, 1024)) return {};
    AppendProperty(&packet, PKT_ITEM_KIND, &kind);
    for (const CalValue& v : values) {
        const FILETIME ft{static_cast<DWORD>(v.number), static_cast<DWORD>(v.number >> 32)};
        const DWORD number = static_cast<DWORD>(v.number);
        AppendProperty(&packet, v.tag, IsText(v.tag) ? static_cast<const void*>(v.text.c_str())
                                       : IsTime(v.tag) ? static_cast<const void*>(&ft)
                                                       : &number);
    }
    return Bytes(packet.m_pStart, packet.m_pStart + PacketSize(&packet));
}

// A desktop user's new item.
HRESULT AddKeptItem(DWORD kind, const CalValues& values) {
    MachineScope onDesktop(Desktop());
    const Bytes packet = PacketOf(kind, values);
    return WriteKeptPacket(0, packet.data(), static_cast<DWORD>(packet.size()), nullptr);
}

// Every copy of an item on each side, found by subject, as forms sorted (a
// device at UTC: its local times are the packets' times).
struct Copies {
    std::vector<Form> keeper, device;
};
Copies ReadCopies(const std::string& subject) {
    Copies copies;
    {
        MachineScope onDesktop(Desktop());
        for (const KeptPacket& kept : ListKeptPackets()) {
            Form form = PacketForm(kept.packet, 0);
            if (form.count(PIMPR_SUBJECT) && form.at(PIMPR_SUBJECT) == subject) copies.keeper.push_back(std::move(form));
        }
    }
    {
        MachineScope onDevice(Device());
        copies.device = DeviceCalendarForms(subject);
    }
    std::sort(copies.keeper.begin(), copies.keeper.end());
    std::sort(copies.device.begin(), copies.device.end());
    return copies;
}

// The device item's categories as it stores them, "" when it has none.
std::u16string DeviceCategories(const std::string& subject) {
    MachineScope onDevice(Device());
    Bytes b;
    const CEOID oid = FindCal(subject);
    if (!oid || qb::poom::ReadItemProp(oid, PIMPR_CATEGORIES, &b) != S_OK) return {};
    return ToUtf16(Utf8OfUtf16Le(b));
}

// Categories are a set of names on both sides: a list handed back and forth
// never doubles (nor does one of 1,000 names grow), the device drops what
// the desktop removed and keeps what it never held; when both sides changed
// the item, the winner's list is what both sides hold after that one sync.
TEST_F(PimRoundTrip, CategoriesMergeAsSetsOfNamesAndBothSidesEndWithOneList) {
    std::u16string thousand;
    for (int i = 999; i >= 0; --i) thousand += (i < 999 ? u"," : u"") + ToUtf16("Topic " + std::to_string(i));
    struct Case {
        const char* what;
        int folder;
        std::u16string device;          // the device's list at first ("": none)
        const char16_t* deviceList;     // the device user's new list, or null
        bool desktopEdits;              // the desktop user changes the item...
        const char16_t* desktopList;    // ...its list ("": takes every name away), or another value (null)
        ConflictWinner winner;
        std::string expected;           // the names on both sides
    };
    const Case cases[] = {
        {"a desktop edit of another value leaves the list as it is", olFolderCalendar, u"Home,Work", nullptr, true,
         nullptr, ConflictWinner::Desktop, "Home,Work"},
        {"so it does a task's", olFolderTasks, u"Work, Home", nullptr, true, nullptr, ConflictWinner::Desktop, "Home,Work"},
        {"1,000 names do not grow", olFolderCalendar, thousand, nullptr, true, nullptr, ConflictWinner::Desktop, CategoryNames(thousand)},
        {"the desktop removes a name", olFolderCalendar, u"Home,Work", nullptr, true, u"Home",
         ConflictWinner::Desktop, "Home"},
        {"the desktop removes every name", olFolderCalendar, u"Home,Work", nullptr, true, u"",
         ConflictWinner::Desktop, ""},
        {"so it does a task's", olFolderTasks, u"Home", nullptr, true, u"", ConflictWinner::Desktop, ""},
        {"the desktop adds a name", olFolderCalendar, u"Home,Work", nullptr, true, u"Work,Travel,Home",
         ConflictWinner::Desktop, "Home,Travel,Work"},
        {"the device adds a name", olFolderCalendar, u"Home,Work", u"Gym,Home,Work", false, nullptr,
         ConflictWinner::Desktop, "Gym,Home,Work"},
        {"both change the list, the device wins: its list", olFolderCalendar, u"Home,Work", u"Gym,Home,Work", true,
         u"Home", ConflictWinner::Device, "Gym,Home,Work"},
        {"both change the list, the desktop wins: its list", olFolderCalendar, u"Home,Work", u"Gym,Home,Work", true,
         u"Home", ConflictWinner::Desktop, "Home"},
        {"so it does for a task", olFolderTasks, u"Home,Work", u"Gym,Home,Work", true, u"Home",
         ConflictWinner::Desktop, "Home"},
        {"the device names an item without any, the desktop changes another value and wins", olFolderCalendar, u"",
         u"Gym", true, nullptr, ConflictWinner::Desktop, ""},
        {"so for a task", olFolderTasks, u"", u"Gym", true, nullptr, ConflictWinner::Desktop, ""},
        {"the same, the device wins", olFolderCalendar, u"", u"Gym", true, nullptr, ConflictWinner::Device, "Gym"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string subject = "Categories " + std::to_string(++n);
        const bool appointment = c.folder == olFolderCalendar;
        CalValues made = {{PIMPR_SUBJECT, ToUtf16(subject)}};
        if (!c.device.empty()) made.push_back({PIMPR_CATEGORIES, c.device});
        if (appointment)
            made.insert(made.end(), {{PIMPR_START, {}, At(2024, 5, 6, 9)}, {PIMPR_END, {}, At(2024, 5, 6, 10)}});
        else
            made.push_back({PIMPR_TASK_DUE_DATE, {}, At(2024, 5, 10, 0)});
        ASSERT_EQ(AddDeviceItem(c.folder, RecordOf(made)), S_OK);
        Sync();
        ExpectNothingMoves();

        if (c.deviceList) {
            const std::u16string list = c.deviceList;
            ASSERT_EQ(ChangeDeviceItem(subject, {RecText(PIMPR_CATEGORIES, list)}), S_OK);
        }
        if (c.desktopEdits) {
            const DWORD tag = c.desktopList ? PIMPR_CATEGORIES : appointment ? PIMPR_LOCATION : PIMPR_BODY_TEXT;
            ASSERT_EQ(EditKeptText(subject, tag, !c.desktopList ? u"Edited" : *c.desktopList ? c.desktopList : nullptr),
                      S_OK);
        }
        Sync(c.winner);

        const CalendarForms forms = ReadCalendarItem(subject, 0);
        EXPECT_TRUE(forms.keeper == forms.device) << Differences(forms.keeper, forms.device);
        EXPECT_EQ(forms.device.count(PIMPR_CATEGORIES) ? forms.device.at(PIMPR_CATEGORIES) : "", c.expected);
        // The device's list holds each name once.
        EXPECT_EQ(DeviceCategories(subject).size(), c.expected.size());
        ExpectNothingMoves();
    }
}

// The same appointment or task made on both sides before the first sync is
// one item only when taking one for the other loses nothing either holds;
// otherwise both stay, on both sides, each with its own values. A user
// tells them apart by their subject and start (or due date): items that
// differ there are never one.
TEST_F(PimRoundTrip, AnItemMadeOnBothSidesIsOneOnlyWhenNothingEitherHoldsIsLost) {
    const CalValues meeting = {{PIMPR_START, {}, At(2024, 6, 10, 14)},
                               {PIMPR_END, {}, At(2024, 6, 10, 16)},
                               {PIMPR_LOCATION, u"Room 1"},
                               {PIMPR_BODY_TEXT, u"Bring the numbers"}};
    const CalValues times = {meeting[0], meeting[1]};
    const CalValues earlierEnd = {meeting[0], {PIMPR_END, {}, At(2024, 6, 10, 15)}};
    const CalValues task = {{PIMPR_TASK_DUE_DATE, {}, At(2024, 6, 14, 0)}};
    auto with = [](CalValues values, const CalValues& more) {
        values.insert(values.end(), more.begin(), more.end());
        return values;
    };
    struct Case {
        const char* what;
        int folder;
        CalValues desktop, device;  // besides the subject
        size_t copies;
    };
    const Case cases[] = {
        {"the same values: one item", olFolderCalendar, meeting, meeting, 1},
        {"another end (16:00 on the device, 15:00 on the desktop): both", olFolderCalendar,
         with(earlierEnd, {meeting[2]}), with(times, {meeting[2]}), 2},
        {"a note and a place only the device holds: both", olFolderCalendar, times, meeting, 2},
        {"another note: both", olFolderCalendar, meeting, with(times, {meeting[2], {PIMPR_BODY_TEXT, u"Other"}}), 2},
        {"the same categories in another order: one", olFolderCalendar, with(times, {{PIMPR_CATEGORIES, u"Work,Home"}}),
         with(times, {{PIMPR_CATEGORIES, u"Home, Work"}}), 1},
        {"another start: both", olFolderCalendar, times, {{PIMPR_START, {}, At(2024, 6, 10, 13)}, meeting[1]}, 2},
        {"a task of the same due date: one", olFolderTasks, task, task, 1},
        {"a task with a note only the desktop holds: both", olFolderTasks, with(task, {{PIMPR_BODY_TEXT, u"Receipts"}}),
         task, 2},
    };
    std::vector<std::string> subjects;
    for (const Case& c : cases) {
        subjects.push_back("Twice " + std::to_string(subjects.size() + 1));
        const CalValue subject{PIMPR_SUBJECT, ToUtf16(subjects.back())};
        ASSERT_EQ(AddKeptItem(c.folder == olFolderCalendar ? 1 : 2, with({subject}, c.desktop)), S_OK);
        const CalValues device = with({subject}, c.device);
        ASSERT_EQ(AddDeviceItem(c.folder, RecordOf(device)), S_OK);
    }
    Sync();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const CalValue subject{PIMPR_SUBJECT, ToUtf16(subjects[i])};
        const DWORD kind = c.folder == olFolderCalendar ? 1 : 2;
        std::vector<Form> expected = {PacketForm(PacketOf(kind, with({subject}, c.device)), 0)};
        if (c.copies == 2) expected.push_back(PacketForm(PacketOf(kind, with({subject}, c.desktop)), 0));
        std::sort(expected.begin(), expected.end());
        const Copies copies = ReadCopies(subjects[i]);
        ASSERT_EQ(copies.keeper.size(), c.copies);
        ASSERT_EQ(copies.device.size(), c.copies);
        for (size_t k = 0; k < c.copies; ++k) {
            EXPECT_TRUE(copies.keeper[k] == expected[k]) << Differences(copies.keeper[k], expected[k]);
            EXPECT_TRUE(copies.device[k] == expected[k]) << Differences(copies.device[k], expected[k]);
        }
    }
    ExpectNothingMoves();
}

// The device's start and end of an appointment and the keeper's packet.
struct Times {
    ULONGLONG start = 0, end = 0;
    bool operator==(const Times&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Times& t) { return out << t.start << " to " << t.end; }

Times KeptTimes(const std::string& subject) {
    Times t;
    const Bytes packet = DesktopCalendarPacket(subject);
    for (const auto& [tag, value] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size()))) {
        if (tag == PIMPR_START) t.start = PacketReadU64(value);
        if (tag == PIMPR_END) t.end = PacketReadU64(value);
    }
    return t;
}

Times DeviceTimes(const std::string& subject) {
    MachineScope onDevice(Device());
    Times t;
    Bytes b;
    const CEOID oid = FindCal(subject);
    if (oid && qb::poom::ReadItemProp(oid, PIMPR_START, &b) == S_OK && b.size() == 8) std::memcpy(&t.start, b.data(), 8);
    if (oid && qb::poom::ReadItemProp(oid, PIMPR_END, &b) == S_OK && b.size() == 8) std::memcpy(&t.end, b.data(), 8);
    return t;
}

// On the day the clocks go forward (31 March 2024 in Western Europe, 02:00
// to 03:00) a local time in the skipped hour stands for that time moved
// forward by the hour, as iCalendar reads it: an item that ends in it keeps
// its length, none is of zero length or ends before it starts, and neither
// a desktop edit nor a conflict won by either side moves its times on the
// device. An item the desktop made lands on the device by the same rule.
TEST_F(PimRoundTrip, TimesInTheHourTheSpringChangeSkipsKeepTheItemsLength) {
    Device().SetTimeZoneKey(u"W. Europe Standard Time");
    Device().SetClock(At(2024, 6, 15, 10));
    struct Case {
        const char* subject;
        Times local;  // on the device
        Times utc;    // in the keeper's packet
        bool fromDesktop = false;
    };
    const Case cases[] = {
        {"Ends in the skipped hour", {At(2024, 3, 31, 1, 30), At(2024, 3, 31, 2, 30)},
         {At(2024, 3, 31, 0, 30), At(2024, 3, 31, 1, 30)}},
        {"Within it", {At(2024, 3, 31, 2, 15), At(2024, 3, 31, 2, 45)}, {At(2024, 3, 31, 1, 15), At(2024, 3, 31, 1, 45)}},
        // 02:30 reads 03:30, past the end: the end keeps the 45 minutes.
        {"Starts in it", {At(2024, 3, 31, 2, 30), At(2024, 3, 31, 3, 15)}, {At(2024, 3, 31, 1, 30), At(2024, 3, 31, 2, 15)}},
        {"Spans it", {At(2024, 3, 31, 1), At(2024, 3, 31, 3, 30)}, {At(2024, 3, 31, 0), At(2024, 3, 31, 1, 30)}},
        {"From the desktop", {At(2024, 3, 31, 1, 30), At(2024, 3, 31, 3, 30)},
         {At(2024, 3, 31, 0, 30), At(2024, 3, 31, 1, 30)}, true},
    };
    for (const Case& c : cases) {
        const CalValues values = {{PIMPR_SUBJECT, ToUtf16(c.subject)},
                                  {PIMPR_START, {}, c.fromDesktop ? c.utc.start : c.local.start},
                                  {PIMPR_END, {}, c.fromDesktop ? c.utc.end : c.local.end}};
        ASSERT_EQ(c.fromDesktop ? AddKeptItem(1, values) : AddDeviceItem(olFolderCalendar, RecordOf(values)), S_OK);
    }
    auto expectTimes = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.subject);
            EXPECT_EQ(KeptTimes(c.subject), c.utc);
            EXPECT_EQ(DeviceTimes(c.subject), c.local);
            const CalendarForms forms = ReadCalendarItem(c.subject, 0);
            for (DWORD tag : {PIMPR_LOCATION, PIMPR_BODY_TEXT})
                EXPECT_EQ(forms.keeper.count(tag) ? forms.keeper.at(tag) : "",
                          forms.device.count(tag) ? forms.device.at(tag) : "");
        }
    };
    Sync();
    expectTimes();
    ExpectNothingMoves();

    // A desktop edit; then both sides change each item, and each winner in
    // turn wins.
    for (const Case& c : cases) ASSERT_EQ(EditKeptText(c.subject, PIMPR_LOCATION, u"Room 9"), S_OK);
    Sync();
    expectTimes();
    ExpectNothingMoves();
    for (ConflictWinner winner : {ConflictWinner::Device, ConflictWinner::Desktop}) {
        SCOPED_TRACE(winner == ConflictWinner::Device ? "the device wins" : "the desktop wins");
        const std::u16string note = winner == ConflictWinner::Device ? u"Device note" : u"Another note";
        for (const Case& c : cases) {
            ASSERT_EQ(EditKeptText(c.subject, PIMPR_LOCATION, winner == ConflictWinner::Device ? u"Hall" : u"Lab"), S_OK);
            ASSERT_EQ(ChangeDeviceItem(c.subject, {RecText(PIMPR_BODY_TEXT, note)}), S_OK);
        }
        Sync(winner);
        expectTimes();
        ExpectNothingMoves();
    }
}

// Where the clocks skip midnight (Havana, 10 March 2024, 00:00 to 01:00),
// an all-day appointment of that day starts in the skipped hour: the
// desktop's side hands it back as the device reads its own times, so that a
// desktop edit leaves it on its day (taken as summer time, its start went
// back to 23:00 the day before).
TEST_F(PimRoundTrip, AnAllDayDayWhoseMidnightIsSkippedStaysOnItsDay) {
    Device().SetTimeZoneKey(u"Cuba Standard Time");
    Device().SetClock(At(2024, 6, 15, 10));
    ASSERT_NO_FATAL_FAILURE(AddAllDayAppointment(u"Change day", DateAt(2024, 3, 10, 0)));
    const std::string before = DescribeAppointment("Change day");
    Sync();
    ExpectNothingMoves();
    ASSERT_EQ(EditKeptText("Change day", PIMPR_LOCATION, u"Home"), S_OK);
    Sync();
    EXPECT_EQ(DescribeAppointment("Change day"), before);
    ExpectNothingMoves();
}

}  // namespace
}  // namespace qb::harness
