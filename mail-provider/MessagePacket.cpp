#include "MessagePacket.h"

#include "MailFolder.h"
#include "MailItem.h"
#include "MailPacket.h"
#include "MailStore.h"
#include "MailText.h"

#include <desktop/mime.h>
#include <desktop/rapi.h>
#include <MessageSync.h>

#include <algorithm>
#include <cstring>

namespace {

// Bytes a property takes in a packet: its tag, then its value padded to a
// multiple of 4.
constexpr ULONGLONG Padded(ULONGLONG cb) { return (cb + 3) & ~3ull; }
constexpr ULONGLONG TextBytes(size_t units) { return 4 + Padded(2 * (static_cast<ULONGLONG>(units) + 1)); }
constexpr ULONGLONG BlockBytes(ULONGLONG cb) { return 8 + Padded(cb); }
constexpr ULONGLONG kU32Bytes = 8;
constexpr ULONGLONG kTimeBytes = 12;

DWORD ClampToDword(ULONGLONG value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(value); }

// The size of a local file; 0 when it cannot be opened.
DWORD LocalFileSize(LPCSTR lpszPath) {
    HANDLE h = CreateFileA(lpszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    const DWORD size = GetFileSize(h, nullptr);
    CloseHandle(h);
    return size == INVALID_FILE_SIZE ? 0 : size;
}

// Whether the connected device runs OS 5.2 or later (the HTML body needs it).
bool DeviceTakesHtml() {
    CEOSVERSIONINFO info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;  // 276 on the platform
    if (!CeGetVersionEx(&info)) return false;
    return info.dwMajorVersion > 5 || (info.dwMajorVersion == 5 && info.dwMinorVersion >= 2);
}

// The cut of an 8-bit text at most cbLimit bytes long that ends on a
// character boundary of the ANSI code page.
DWORD CutAtCharacter(LPCSTR lpszText, DWORD cbLimit) {
    DWORD cut = 0;
    for (LPCSTR p = lpszText; *p;) {
        LPCSTR next = CharNextA(p);
        if (next == p) break;
        const DWORD end = static_cast<DWORD>(next - lpszText);
        if (end > cbLimit) break;
        cut = end;
        p = next;
    }
    return cut;
}

// The HTML body stream of a message from the mail store's MIME message;
// NULL when the message, its HTML body or its stream is not there. The
// message is opened from its own folder (the store has further folders of
// the Inbox type besides the one the folder object holds), else from the
// Inbox.
IStream* OpenHtmlBody(CMailFolder* pFolder, const CMailItem* pItem) {
    IStoreFolder* pInbox = pFolder->GetWinMailAPI().GetInbox();
    IStoreNamespace* pNamespace = pFolder->GetWinMailAPI().GetNamespace();
    if (!pInbox) return nullptr;
    IStoreFolder* pOwn = nullptr;
    if (pNamespace && FAILED(pNamespace->OpenFolder(pItem->GetFolderId(), 0, &pOwn))) pOwn = nullptr;
    IMimeMessage* pMime = nullptr;
    HRESULT hr = pOwn ? pOwn->OpenMessage(pItem->GetMessageId(), IID_IMimeMessage, reinterpret_cast<void**>(&pMime))
                      : E_FAIL;
    if (pOwn) pOwn->Release();
    if (FAILED(hr) || !pMime) hr = pInbox->OpenMessage(pItem->GetMessageId(), IID_IMimeMessage, reinterpret_cast<void**>(&pMime));
    if (FAILED(hr) || !pMime) return nullptr;
    IStream* pStream = nullptr;
    if (FAILED(pMime->GetTextBody(TXT_HTML, IET_DECODED, &pStream, nullptr))) pStream = nullptr;
    pMime->Release();
    return pStream;
}

}  // namespace

CMessagePacket::CMessagePacket(CPacketBuffer* pPacket, CMailFolder* pFolder, const CMailItem* pItem,
                               const MapiMessage& message, LPCSTR lpszId)
    : m_pPacket(pPacket), m_pFolder(pFolder), m_pItem(pItem), m_message(message), m_lpszId(lpszId) {
    CMailStore* pStore = pFolder->GetMailStore();
    m_pNotify = pStore ? pStore->GetNotify() : nullptr;
    const MapiRecipDesc* pOrig = message.lpOriginator;
    m_senderText = WidenAnsi(MakeSenderText(pOrig ? pOrig->lpszName : nullptr, pOrig ? pOrig->lpszAddress : nullptr).c_str());
    const ULONG cFiles = message.lpFiles ? message.nFileCount : 0;
    m_cRecords = cFiles < MAIL_MAX_ATTACHMENTS ? cFiles : MAIL_MAX_ATTACHMENTS;
    m_deviceNames.Claim(WidenAnsi(lpszId));  // the body file's name
}

CMessagePacket::~CMessagePacket() {
    if (m_fBuilt) return;
    for (const std::u16string& name : m_deviceFiles) DeleteDeviceTempFile(name.c_str());
}

HRESULT CMessagePacket::Build() {
    if (!m_pPacket->m_pStart) return E_OUTOFMEMORY;
    // The room of every property with a bound: the delivery time, the
    // sender text (259 characters at most), the records (64 at most), the
    // body file's name, the two sizes, the marker, the flags and the status.
    const ULONGLONG cbReserved =
        kTimeBytes + TextBytes(m_senderText.size()) +
        (m_cRecords ? kU32Bytes + BlockBytes(static_cast<ULONGLONG>(m_cRecords) * ATTACH_RECORD_SIZE) : 0) +
        TextBytes(WidenAnsi(m_lpszId).size()) + 2 * kU32Bytes + BlockBytes(MAIL_MARKER_SIZE) + 2 * kU32Bytes;
    m_cbReserved = static_cast<UINT>(cbReserved);
    HRESULT hr = AppendEnvelope();
    if (SUCCEEDED(hr)) hr = AppendRecipients();
    if (SUCCEEDED(hr)) hr = AppendAttachments();
    if (SUCCEEDED(hr)) hr = AppendBody();
    if (SUCCEEDED(hr)) hr = AppendSizesAndStatus();
    m_fBuilt = SUCCEEDED(hr);
    return m_fBuilt ? S_OK : hr;
}

HRESULT CMessagePacket::Append(DWORD tag, const void* value) {
    const UINT before = PacketSize(m_pPacket);
    const HRESULT hr = AppendProperty(m_pPacket, tag, value);
    if (FAILED(hr)) return hr;
    const UINT used = PacketSize(m_pPacket) - before;
    m_cbReserved -= std::min(m_cbReserved, used);
    return S_OK;
}

HRESULT CMessagePacket::AppendUnbounded(DWORD tag, const std::u16string& text) {
    if (PacketSize(m_pPacket) + TextBytes(text.size()) + m_cbReserved > PACKET_MAX_SIZE) return S_FALSE;
    return AppendProperty(m_pPacket, tag, text.c_str());
}

HRESULT CMessagePacket::AppendEnvelope() {
    const FILETIME ftReceived = m_pItem->GetReceivedTime();
    HRESULT hr = Append(PR_MESSAGE_DELIVERY_TIME, &ftReceived);
    // An absent subject is the empty text.
    if (SUCCEEDED(hr)) hr = AppendUnbounded(PR_SUBJECT_W, WidenAnsi(m_message.lpszSubject));
    if (SUCCEEDED(hr)) hr = Append(PR_SENDER_EMAIL_ADDRESS_W, m_senderText.c_str());
    const MapiRecipDesc* pOrig = m_message.lpOriginator;
    if (SUCCEEDED(hr)) hr = AppendUnbounded(PR_SENDER_NAME_W, WidenAnsi(pOrig ? pOrig->lpszName : nullptr));
    return hr;
}

HRESULT CMessagePacket::AppendRecipients() {
    // The lists in the message's order; classes other than To, Cc and Bcc
    // stay out, and an empty list is not sent.
    std::string lists[3];
    for (ULONG i = 0; m_message.lpRecips && i < m_message.nRecipCount; ++i) {
        const MapiRecipDesc& r = m_message.lpRecips[i];
        if (r.ulRecipClass < MAPI_TO || r.ulRecipClass > MAPI_BCC) continue;
        std::string& list = lists[r.ulRecipClass - MAPI_TO];
        if (!list.empty()) list += ';';
        list += MakeSenderText(r.lpszName, r.lpszAddress);
    }
    const DWORD kListTags[3] = {PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_W};
    HRESULT hr = S_OK;
    for (int i = 0; i < 3 && SUCCEEDED(hr); ++i)
        if (!lists[i].empty()) hr = AppendUnbounded(kListTags[i], WidenAnsi(lists[i].c_str()));
    return hr;
}

HRESULT CMessagePacket::AppendAttachments() {
    if (m_cRecords == 0) return S_OK;
    const MAILOPTIONS& options = m_pFolder->GetOptions();
    HRESULT hr = Append(PR_ATTACH_NUM, &m_cRecords);
    if (FAILED(hr)) return hr;
    std::vector<BYTE> records(static_cast<size_t>(m_cRecords) * ATTACH_RECORD_SIZE);
    for (DWORD i = 0; i < m_cRecords; ++i) {
        LPCSTR lpszPath = m_message.lpFiles[i].lpszPathName ? m_message.lpFiles[i].lpszPathName : "";
        ATTACHRECORD record;
        std::memset(&record, 0, sizeof record);
        record.dwKind = ATTACH_KIND_NAME;
        SetAttachRecordName(&record, WidenAnsi(PathFindFileNameA(lpszPath)).c_str());
        record.dwSize = LocalFileSize(lpszPath);
        m_cbContent += record.dwSize;
        const bool chosen = (options.Options & MAILOPT_ATTACHMENTS) &&
                            (!(options.Options & MAILOPT_SIZE_LIMIT) ||
                             (record.dwSize > 0 && record.dwSize < MailSizeLimitBytes(&options)));
        if (chosen) {
            m_cbSent += record.dwSize;
            WCHAR szDevicePath[MAIL_NAME_CHARS], szName[MAIL_NAME_CHARS];
            std::memset(szName, 0, sizeof szName);
            const DWORD cb = PushAttachmentToDevice(m_pNotify, lpszPath, szDevicePath, szName, &m_deviceNames);
            if (szName[0]) SetAttachRecordName(&record, szName);
            if (cb) {
                m_deviceFiles.push_back(szName);
                record.dwKind = ATTACH_KIND_CONTENT;
                record.dwSize = cb;
                ++m_cAttachSent;
            }
        }
        WriteAttachRecord(record, records.data() + static_cast<size_t>(i) * ATTACH_RECORD_SIZE);
    }
    const PACKETBLOB blob = {static_cast<DWORD>(records.size()), records.data()};
    return Append(PR_ATTACH_DATA_BIN, &blob);
}

bool CMessagePacket::SendHtmlBody(HRESULT* phr) {
    const MAILOPTIONS& options = m_pFolder->GetOptions();
    if (!(options.Options & MAILOPT_HTML_BODY) || !DeviceTakesHtml()) return false;
    IStream* pStream = OpenHtmlBody(m_pFolder, m_pItem);
    if (!pStream) return false;
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER end = {};
    const bool sized = SUCCEEDED(pStream->Seek(zero, STREAM_SEEK_END, &end));
    if (sized) {
        const DWORD cbBody = ClampToDword(end.QuadPart);
        m_cbContent += cbBody;
        DWORD cbSend = cbBody;
        if (options.BodyLimit != MAIL_BODY_ALL && cbBody >= options.BodyLimit) cbSend = options.BodyLimit;
        if (cbSend < cbBody) m_dwStatus |= MSGSTATUS_BODY_CUT;
        m_cbSent += cbSend;
        // The name goes even when the write failed: the device then finds
        // no file and leaves the body empty.
        WCHAR szName[MAIL_NAME_CHARS];
        if (WriteStreamToDevice(pStream, cbSend, m_lpszId, szName)) m_deviceFiles.push_back(szName);
        *phr = Append(PR_BODY_HTML_W, szName);
        m_dwStatus |= MSGSTATUS_HTML_BODY;
    }
    pStream->Release();
    return sized;
}

HRESULT CMessagePacket::AppendBody() {
    const MAILOPTIONS& options = m_pFolder->GetOptions();
    if (options.BodyLimit == MAIL_BODY_NONE) return S_OK;
    HRESULT hr = S_OK;
    if (SendHtmlBody(&hr) || !m_message.lpszNoteText) return hr;
    DWORD cch = static_cast<DWORD>(std::strlen(m_message.lpszNoteText));
    m_cbContent += 2ull * cch;
    if (options.BodyLimit != MAIL_BODY_ALL && options.BodyLimit < cch) {
        // Cut on a character boundary, so no character is split.
        cch = CutAtCharacter(m_message.lpszNoteText, options.BodyLimit);
        m_dwStatus |= MSGSTATUS_BODY_CUT;
    }
    m_cbSent += 2ull * cch;
    WCHAR szName[MAIL_NAME_CHARS];
    if (WriteTextToDevice(m_message.lpszNoteText, cch, m_lpszId, szName)) m_deviceFiles.push_back(szName);
    m_dwStatus |= MSGSTATUS_TEXT_BODY;
    return Append(PR_BODY_W, szName);
}

HRESULT CMessagePacket::AppendSizesAndStatus() {
    const DWORD dwContent = ClampToDword(m_cbContent), dwSent = ClampToDword(m_cbSent);
    HRESULT hr = Append(PKT_CONTENT_SIZE, &dwContent);
    if (SUCCEEDED(hr)) hr = Append(PR_MESSAGE_SIZE, &dwSent);
    BYTE marker[MAIL_MARKER_SIZE];
    MakeSpecialFolderMarker(MAIL_FOLDER_INBOX, marker);
    const PACKETBLOB markerBlob = {MAIL_MARKER_SIZE, marker};
    if (SUCCEEDED(hr)) hr = Append(PKT_SPECIAL_FOLDER, &markerBlob);
    const ULONG cFiles = m_message.lpFiles ? m_message.nFileCount : 0;
    const DWORD dwFlags = ((m_message.flFlags & MAPI_UNREAD) ? 0 : MSGFLAG_READ) | (cFiles ? MSGFLAG_HASATTACH : 0);
    if (SUCCEEDED(hr)) hr = Append(PR_MESSAGE_FLAGS, &dwFlags);
    // Fewer contents sent than the message has files (the uncapped count).
    if (m_cAttachSent < cFiles) m_dwStatus |= MSGSTATUS_ATTACH_MISSING;
    if (SUCCEEDED(hr)) hr = Append(PR_MSG_STATUS, &m_dwStatus);
    return hr;
}
