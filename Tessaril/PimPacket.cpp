#include "PimPacket.h"

#include <MessageSync.h>
#include <win/memory.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

const CEPROPID g_ContactTags[] = {
    PIMPR_FILEAS,
    PIMPR_TITLE,
    PIMPR_FIRST_NAME,
    PIMPR_MIDDLE_NAME,
    PIMPR_LAST_NAME,
    PIMPR_NICKNAME,
    PIMPR_COMPANY_NAME,
    PIMPR_DEPARTMENT,
    PIMPR_JOB_TITLE,
    PIMPR_OFFICE_LOCATION,
    PIMPR_EMAIL1_ADDRESS,
    PIMPR_EMAIL2_ADDRESS,
    PIMPR_EMAIL3_ADDRESS,
    PIMPR_MOBILE_TELEPHONE_NUMBER,
    PIMPR_BUSINESS_TELEPHONE_NUMBER,
    PIMPR_BUSINESS2_TELEPHONE_NUMBER,
    PIMPR_HOME_TELEPHONE_NUMBER,
    PIMPR_BUSINESS_FAX_NUMBER,
    PIMPR_HOME_FAX_NUMBER,
    PIMPR_PAGER_NUMBER,
    PIMPR_SPOUSE,
    PIMPR_CHILDREN,
    PIMPR_WEB_PAGE,
    PIMPR_BUSINESS_ADDRESS_STREET,
    PIMPR_BUSINESS_ADDRESS_CITY,
    PIMPR_BUSINESS_ADDRESS_STATE,
    PIMPR_BUSINESS_ADDRESS_POSTAL_CODE,
    PIMPR_BUSINESS_ADDRESS_COUNTRY,
    PIMPR_HOME_ADDRESS_STREET,
    PIMPR_HOME_ADDRESS_CITY,
    PIMPR_HOME_ADDRESS_STATE,
    PIMPR_HOME_ADDRESS_POSTAL_CODE,
    PIMPR_HOME_ADDRESS_COUNTRY,
    PIMPR_BIRTHDAY,
    PIMPR_ANNIVERSARY,
    PIMPR_BODY_TEXT,
    PIMPR_PICTURE,
    0,
};

namespace {

constexpr ULONG kStreamStep = 1024;

// The process-heap buffer that IItem::GetProps allocates.
class CPropValBuffer {
public:
    CPropValBuffer() = default;
    ~CPropValBuffer() {
        if (m_pVals) LocalFree(m_pVals);
    }
    CPropValBuffer(const CPropValBuffer&) = delete;
    CPropValBuffer& operator=(const CPropValBuffer&) = delete;

    HRESULT Read(IItem* item, const CEPROPID* ids, WORD count) {
        return item->GetProps(ids, CEDB_ALLOWREALLOC, count, &m_pVals, &m_cb, nullptr);
    }
    const CEPROPVAL* Values() const { return m_pVals; }

private:
    CEPROPVAL* m_pVals = nullptr;
    ULONG m_cb = 0;
};

bool Found(const CEPROPVAL& v) { return (v.wFlags & CEDB_PROPNOTFOUND) == 0; }

void AppendBlob(CPacketBuffer* packet, CEPROPID tag, DWORD cb, const BYTE* bytes) {
    const PACKETBLOB blob{cb, bytes};
    AppendProperty(packet, tag, &blob);
}

}  // namespace

void SerializeItem(IItem* pItem, ItemKind kind, const CEPROPID* tags, CPacketBuffer* pPacket) {
    const DWORD kindValue = kind;
    AppendProperty(pPacket, PKT_ITEM_KIND, &kindValue);

    std::vector<CEPROPID> plain, streams;
    for (const CEPROPID* t = tags; *t; ++t) (IsStreamType(TypeFromPropID(*t)) ? streams : plain).push_back(*t);

    CPropValBuffer values;
    if (!plain.empty() && SUCCEEDED(values.Read(pItem, plain.data(), static_cast<WORD>(plain.size())))) {
        for (size_t i = 0; i < plain.size(); ++i) {
            const CEPROPVAL& v = values.Values()[i];
            if (!Found(v)) continue;
            switch (TypeFromPropID(v.propid)) {
            case CEVT_BOOL:
            case CEVT_UI4: {
                const DWORD x = v.val.ulVal;
                AppendProperty(pPacket, v.propid, &x);
                break;
            }
            case CEVT_LPWSTR:
                AppendProperty(pPacket, v.propid, v.val.lpwstr);
                break;
            case CEVT_FILETIME: {
                const FILETIME ft = v.val.filetime;
                AppendProperty(pPacket, v.propid, &ft);
                break;
            }
            default:
                break;
            }
        }
    }

    for (CEPROPID tag : streams) {
        CPropValBuffer single;
        if (SUCCEEDED(single.Read(pItem, &tag, 1)) && Found(single.Values()[0])) {
            AppendBlob(pPacket, tag, single.Values()[0].val.blob.dwCount, single.Values()[0].val.blob.lpb);
            continue;
        }
        CEntryIdBlob content;
        if (SUCCEEDED(ReadItemStream(pItem, tag, content))) AppendBlob(pPacket, tag, content.Count(), content.Bytes());
    }
}

void ParseItem(IItem* pItem, ItemKind kind, const CEPROPID* tags, CPacketReader* pReader, DWORD* pEchoCount,
               HRESULT* pSaveResult) {
    // The caller has read PKT_ITEM_KIND; a tag that occurs twice keeps its
    // last value.
    std::map<DWORD, const void*> present;
    const DWORD count = ReadPacketCount(pReader);
    for (DWORD i = 1; i < count; ++i) {
        DWORD tag = 0;
        const void* value = ReadProperty(pReader, &tag);
        if (!value) break;
        present[tag] = value;
    }

    bool keepPicture = false;
    if (kind == ITEMKIND_CONTACT) {
        auto it = present.find(PKT_KEEP_PICTURE);
        if (it != present.end()) {
            keepPicture = PacketReadU32(it->second) != 0;
            present.erase(it);
        }
    }

    // Strings are copied out of the packet: a packet's values are only
    // 4-aligned, and not even that when the packet itself is not.
    std::vector<CEPROPVAL> values;
    std::vector<std::u16string> texts;
    std::vector<CEPROPID> streamsToWrite, streamsToEmpty;
    size_t cTags = 0;
    while (tags[cTags]) ++cTags;
    texts.reserve(cTags);
    for (size_t i = 0; i < cTags; ++i) {
        const CEPROPID tag = tags[i];
        const WORD type = TypeFromPropID(tag);
        auto it = present.find(tag);
        if (IsStreamType(type)) {
            if (kind == ITEMKIND_CONTACT && keepPicture && tag == PIMPR_PICTURE) continue;
            (it != present.end() ? streamsToWrite : streamsToEmpty).push_back(tag);
            continue;
        }
        CEPROPVAL v{};
        v.propid = tag;
        if (it == present.end()) {
            v.wFlags = CEDB_PROPDELETE;
            values.push_back(v);
            continue;
        }
        switch (type) {
        case CEVT_BOOL:
        case CEVT_UI4:
            v.val.ulVal = PacketReadU32(it->second);
            break;
        case CEVT_LPWSTR:
            texts.push_back(ReadPacketText(it->second));
            v.val.lpwstr = texts.back().data();
            break;
        case CEVT_FILETIME:
            v.val.filetime = PacketReadFileTime(it->second);
            break;
        default:
            continue;
        }
        values.push_back(v);
    }
    if (!values.empty()) pItem->SetProps(0, static_cast<WORD>(values.size()), values.data());

    DWORD echo = 1;
    for (CEPROPID tag : streamsToWrite) {
        const void* value = present[tag];
        WriteItemStream(pItem, tag, PacketBlobSize(value), PacketBlobBytes(value));
        echo = 2;
    }
    for (CEPROPID tag : streamsToEmpty) {
        WriteItemStream(pItem, tag, 0, nullptr);
        echo = 2;
    }
    *pEchoCount = echo;
    *pSaveResult = pItem->Save();
}

HRESULT ReadItemStream(IItem* pItem, CEPROPID prop, CEntryIdBlob& content) {
    IStream* stream = nullptr;
    HRESULT hr = pItem->OpenProperty(prop, GENERIC_READ, &stream);
    if (FAILED(hr)) return hr;
    if (!stream) return E_FAIL;
    std::vector<BYTE> bytes;
    for (;;) {
        const size_t at = bytes.size();
        if (at > PACKET_MAX_SIZE) break;
        bytes.resize(at + kStreamStep);
        ULONG got = 0;
        if (FAILED(stream->Read(bytes.data() + at, kStreamStep, &got))) got = 0;  // a failed read ends the stream
        bytes.resize(at + got);
        if (got < kStreamStep) break;
    }
    stream->Release();
    if (bytes.size() > PACKET_MAX_SIZE) return E_FAIL;
    content.Assign(static_cast<ULONG>(bytes.size()), bytes.data());
    return content.IsEmpty() ? E_OUTOFMEMORY : S_OK;
}

HRESULT WriteItemStream(IItem* pItem, CEPROPID prop, DWORD cbData, const BYTE* pbData) {
    IStream* stream = nullptr;
    HRESULT hr = pItem->OpenProperty(prop, GENERIC_WRITE, &stream);
    if (FAILED(hr)) return hr;
    if (!stream) return E_FAIL;
    if (pbData) {
        ULONG written = 0;
        hr = stream->Write(pbData, cbData, &written);
        if (SUCCEEDED(hr) && written != cbData) hr = STG_E_MEDIUMFULL;
    } else {
        ULARGE_INTEGER zero{};
        hr = stream->SetSize(zero);
    }
    if (SUCCEEDED(hr)) hr = stream->Commit(0);
    stream->Release();
    return hr;
}

HRESULT DeleteItemByOid(IPOutlookApp2* pApp, CEOID oid) {
    if (!pApp) return E_UNEXPECTED;
    IItem* item = nullptr;
    HRESULT hr = pApp->GetItemFromOidEx(oid, 0, &item);
    if (FAILED(hr)) return hr;
    if (!item) return E_FAIL;
    hr = item->Delete();
    item->Release();
    return hr;
}

bool PacketIsComplete(const BYTE* pbData, UINT cbData) {
    if (!pbData || cbData < 4) return false;
    CPacketReader reader;
    BeginReadPacket(&reader, pbData, cbData);
    const DWORD count = ReadPacketCount(&reader);
    // Every property takes at least its 4-byte tag: the loop ends with the
    // bytes present whatever the count says.
    for (DWORD i = 0; i < count; ++i) {
        DWORD tag = 0;
        if (!ReadProperty(&reader, &tag)) return false;
    }
    return true;
}
