#include "OutboxMail.h"

#include "ConvertFile.h"
#include "HtmlText.h"
#include "MailFolder.h"
#include "MailStore.h"
#include "MailText.h"
#include "SyncDataRequests.h"

#include <desktop/rapi.h>
#include <desktop/rapifiles.h>
#include <MessageSync.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

bool DesktopFileExists(const std::u16string& name, void* folder) {
    const std::string path = *static_cast<const std::string*>(folder) + NarrowAnsi(name);
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The desktop's temporary folder, with its trailing backslash.
std::string DesktopTempPath() {
    char szTemp[MAX_PATH] = {};
    const DWORD cch = GetTempPathA(MAX_PATH, szTemp);
    return cch > 0 && cch < MAX_PATH ? std::string(szTemp) : std::string();
}

// Whether the device registered the "Message" type (its sync-data requests
// need the device provider's handler).
bool DeviceHasMessageType() {
    HKEY hKey = nullptr;
    const bool has = CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Windows CE Services\\Synchronization\\Objects\\Message", 0, 0,
                                    &hKey) == ERROR_SUCCESS;
    if (hKey) CeRegCloseKey(hKey);
    return has;
}

// The text of a local body file copied from the device: HTML (status bit
// 0x80000000) through HtmlToText, else UTF-16 text up to its first NUL
// unit, or to its end when it has none; narrowed to the ANSI code page.
std::string ReadBodyFile(const std::string& path, DWORD dwStatus) {
    HANDLE hFile = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return {};
    std::string text;
    const DWORD size = GetFileSize(hFile, nullptr);
    HANDLE hMapping = size && size != INVALID_FILE_SIZE
                          ? CreateFileMappingA(hFile, nullptr, PAGE_READONLY, 0, 0, nullptr)
                          : nullptr;
    const BYTE* pView = hMapping ? static_cast<const BYTE*>(MapViewOfFile(hMapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    if (pView) {
        if (dwStatus & MSGSTATUS_HTML_BODY) {
            std::unique_ptr<char[]> utf8(HtmlToText(pView, size));
            std::unique_ptr<char[]> ansi(utf8 ? Utf8ToAnsi(utf8.get()) : nullptr);
            if (ansi) text = ansi.get();
        } else {
            std::u16string wide;
            for (DWORD i = 0; i + 1 < size; i += 2) {
                const WCHAR c = static_cast<WCHAR>(pView[i] | pView[i + 1] << 8);
                if (c == 0) break;
                wide += c;
            }
            text = NarrowAnsi(wide);
        }
        UnmapViewOfFile(pView);
    }
    if (hMapping) CloseHandle(hMapping);
    CloseHandle(hFile);
    return text;
}

}  // namespace

COutboxMail::COutboxMail(CMailFolder* pFolder, const MAILDEVICEPACKET& packet)
    : m_pFolder(pFolder), m_packet(packet), m_temp(DesktopTempPath()) {
    CMailStore* pStore = pFolder->GetMailStore();
    m_pNotify = pStore ? pStore->GetNotify() : nullptr;
}

COutboxMail::~COutboxMail() {
    for (const std::string& path : m_tempFiles) DeleteFileA(path.c_str());
}

std::string COutboxMail::Conversation(const MAILDEVICEPACKET& packet) {
    // Entry identifiers are short; a block beyond this names no message.
    constexpr DWORD kMaxEntryId = 256;
    const BYTE* pBlock = packet.pEntryIdBlock;
    const DWORD cb = pBlock ? ReadLE32(pBlock) : 0;
    if (cb == 0 || cb > kMaxEntryId) return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string text = "Quillbridge device message ";
    for (DWORD i = 0; i < cb; ++i) {
        text += kHex[pBlock[4 + i] >> 4];
        text += kHex[pBlock[4 + i] & 0xF];
    }
    return text;
}

HRESULT COutboxMail::Send() {
    // A send repeated after a failure (a session that ended before the
    // device heard its answer offers the message again) finds the copy the
    // first send left in Sent Items, and sends nothing.
    const std::string conversation = Conversation(m_packet);
    if (!conversation.empty()) {
        bool sent = false;
        const HRESULT hr =
            m_pFolder->FindSentMessage(conversation.c_str(), NarrowAnsi(m_packet.subject).c_str(), &sent);
        if (FAILED(hr)) return hr;
        if (sent) {
            DeleteDeviceBody();
            return S_OK;
        }
    }
    ReadRecipients();
    FetchAttachments();
    CopyBody();
    return SendMail(conversation);
}

void COutboxMail::DeleteDeviceBody() {
    if (m_packet.hasBody && IsDeviceTempFile(m_packet.body.c_str())) CeDeleteFile(m_packet.body.c_str());
}

void COutboxMail::ReadRecipients() {
    if (m_packet.hasTo) ParseRecipients(m_packet.to, m_recipients, MAPI_TO);
    if (m_packet.hasCc) ParseRecipients(m_packet.cc, m_recipients, MAPI_CC);
    if (m_packet.hasBcc) ParseRecipients(m_packet.bcc, m_recipients, MAPI_BCC);
}

void COutboxMail::FetchAttachments() {
    if (m_packet.attachments.empty() || !m_pNotify || m_temp.empty() || !DeviceHasMessageType()) return;
    // A local name leaves room in the path for the temporary folder, a
    // " (n)" of a collision, and two bytes per character of a double-byte
    // code page.
    const size_t cchLocalName =
        m_temp.size() + 16 < MAX_PATH ? std::min<size_t>((MAX_PATH - 16 - m_temp.size()) / 2, 150) : 1;
    CSyncDataRequests requests(m_pNotify);
    const BYTE* pEntryId = m_packet.pEntryIdBlock;
    const HRESULT hrOpen = requests.Set(SYNC_MSG_OPEN, pEntryId ? pEntryId + 4 : nullptr, pEntryId ? ReadLE32(pEntryId) : 0);
    // A message the device could not open has no attachments to give; the
    // close still goes, so that the device lets go of its lock.
    for (size_t i = 0; SUCCEEDED(hrOpen) && i < m_packet.attachments.size(); ++i)
        FetchAttachment(requests, i, cchLocalName);
    BYTE status[4];
    WriteLE32(status, m_packet.dwStatus);
    requests.Set(SYNC_MSG_CLOSE, status, sizeof status);
}

void COutboxMail::FetchAttachment(CSyncDataRequests& requests, size_t i, size_t cchLocalName) {
    BYTE record[ATTACH_RECORD_SIZE];
    WriteAttachRecord(m_packet.attachments[i], record);
    requests.Set(SYNC_MSG_SET_ATTACHMENT, record, sizeof record);
    LPBYTE pAnswer = nullptr;
    UINT cbAnswer = 0;
    const HRESULT hrGet = requests.Get(SYNC_MSG_GET_ATTACHMENT, &pAnswer, &cbAnswer);
    if (SUCCEEDED(hrGet) && pAnswer && cbAnswer >= ATTACH_RECORD_SIZE) {
        ATTACHRECORD answer;
        ReadAttachRecord(pAnswer, &answer);
        // The local copy carries the attachment's own name, reduced to a
        // bare name and made unique within this mail.
        const std::u16string fallback = u"attachment" + WidenAnsi(std::to_string(i + 1).c_str()) + u".dat";
        const std::u16string name = MakeBareFileName(m_packet.attachments[i].szName, fallback, cchLocalName);
        std::string local = NarrowAnsi(m_names.Claim(name, DesktopFileExists, &m_temp));
        for (char& c : local)
            if (c == '?') c = '_';  // a character the code page lacks
        if (local.empty()) local = NarrowAnsi(fallback);
        const std::string localPath = m_temp + local;
        if (CopyFileFromDevice(localPath.c_str(), answer.szName)) {
            m_tempFiles.push_back(localPath);
            std::vector<std::string> produced;
            if (ConvertFile(m_pNotify, localPath.c_str(), produced, CONVERT_FROM_DEVICE) > 0) {
                m_files.push_back(produced.front());
                for (const std::string& p : produced)
                    if (p != localPath) m_tempFiles.push_back(p);
            }
        }
        // The device wrote the file for this fetch only.
        if (IsDeviceTempFile(answer.szName)) CeDeleteFile(answer.szName);
    }
    if (pAnswer) GlobalFree(pAnswer);
}

void COutboxMail::CopyBody() {
    // The body file: HTML travels as an attachment and as plain text,
    // UTF-16 text as the note text.
    if (!m_packet.hasBody || m_packet.body.empty() || m_temp.empty()) return;
    char szUnique[MAX_PATH] = {};
    if (!GetTempFileNameA(m_temp.c_str(), "ATT", 0, szUnique)) return;
    m_tempFiles.push_back(szUnique);
    std::string local = szUnique;
    const size_t dot = local.rfind('.');
    if (dot != std::string::npos && local.find('\\', dot) == std::string::npos) local.erase(dot);
    local += ".html";
    if (!CopyFileFromDevice(local.c_str(), m_packet.body.c_str())) return;
    m_bodyCopied = true;
    m_tempFiles.push_back(local);
    m_noteText = ReadBodyFile(local, m_packet.dwStatus);
    if (m_packet.dwStatus & MSGSTATUS_HTML_BODY) m_files.push_back(local);
}

HRESULT COutboxMail::SendMail(const std::string& conversation) {
    const std::string subject = NarrowAnsi(m_packet.subject);
    const std::string sender = NarrowAnsi(m_packet.sender);
    MapiRecipDesc originator;
    std::memset(&originator, 0, sizeof originator);
    originator.ulRecipClass = MAPI_ORIG;
    originator.lpszName = const_cast<LPSTR>("");
    originator.lpszAddress = const_cast<LPSTR>(sender.c_str());
    std::vector<MapiRecipDesc> recips(m_recipients.size());
    for (size_t i = 0; i < m_recipients.size(); ++i) {
        std::memset(&recips[i], 0, sizeof recips[i]);
        recips[i].ulRecipClass = m_recipients[i].ulClass;
        recips[i].lpszAddress = const_cast<LPSTR>(m_recipients[i].address.c_str());
    }
    std::vector<MapiFileDesc> fileDescs(m_files.size());
    for (size_t i = 0; i < m_files.size(); ++i) {
        std::memset(&fileDescs[i], 0, sizeof fileDescs[i]);
        fileDescs[i].lpszPathName = const_cast<LPSTR>(m_files[i].c_str());
    }
    MapiMessage message;
    std::memset(&message, 0, sizeof message);
    message.lpszSubject = const_cast<LPSTR>(subject.c_str());
    message.lpszNoteText = m_noteText.empty() ? nullptr : const_cast<LPSTR>(m_noteText.c_str());
    message.lpszConversationID = conversation.empty() ? nullptr : const_cast<LPSTR>(conversation.c_str());
    message.flFlags = MAPI_UNREAD | MAPI_SENT;
    message.lpOriginator = &originator;
    message.nRecipCount = static_cast<ULONG>(recips.size());
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    message.nFileCount = static_cast<ULONG>(fileDescs.size());
    message.lpFiles = fileDescs.empty() ? nullptr : fileDescs.data();

    const HWND hwnd = m_pNotify ? m_pNotify->GetWindow(0) : nullptr;
    if (m_pFolder->GetSimpleMapi().SendMail(reinterpret_cast<ULONG_PTR>(hwnd), &message) != SUCCESS_SUCCESS) return E_FAIL;
    // The mail went: the device's body file has served its purpose.
    if (m_bodyCopied) DeleteDeviceBody();
    return S_OK;
}
