#include "MailHandler.h"

#include "ConvertFile.h"
#include "FileTransfer.h"
#include "MailFolder.h"
#include "MailIds.h"
#include "MailItem.h"
#include "MailPacket.h"
#include "MailStore.h"
#include "SimpleMapi.h"

#include <AnsiString.h>

#include <desktop/mime.h>
#include <desktop/rapi.h>
#include <desktop/rapifiles.h>
#include <MessageSync.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using CAnsiText = std::unique_ptr<char[]>;

// An 8-bit text of the mail client, widened with the ANSI code page.
std::u16string Widen(LPCSTR lpszText) { return ToWideString(lpszText, CP_ACP); }

// A UTF-16 text narrowed to the ANSI code page.
std::string Narrow(const std::u16string& text) {
    if (text.empty()) return {};
    CAnsiText narrow(ToAnsiString(text.c_str(), nullptr, static_cast<int>(text.size())));
    return narrow ? std::string(narrow.get()) : std::string();
}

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

// Sends one sync-data request of the "Message" type through the manager.
class CSyncDataRequests {
public:
    explicit CSyncDataRequests(IReplNotify* pNotify) : m_pNotify(pNotify) {
        std::memset(&m_request, 0, sizeof m_request);
        std::strcpy(m_request.szObjType, POSTREL_OBJTYPE);
    }

    HRESULT Set(UINT uCode, const void* pData, UINT cbData) {
        m_request.fSet = TRUE;
        m_request.uCode = uCode;
        m_request.lpData = static_cast<LPBYTE>(const_cast<void*>(pData));
        m_request.cbData = cbData;
        return m_pNotify->QueryDevice(QDC_SYNC_DATA, reinterpret_cast<LPVOID*>(&m_request));
    }

    // A get: the answer's bytes come back in a global-heap block that the
    // caller frees with GlobalFree. *pcb is the answer's size.
    HRESULT Get(UINT uCode, LPBYTE* ppData, UINT* pcb) {
        m_request.fSet = FALSE;
        m_request.uCode = uCode;
        m_request.lpData = nullptr;
        m_request.cbData = 0;
        const HRESULT hr = m_pNotify->QueryDevice(QDC_SYNC_DATA, reinterpret_cast<LPVOID*>(&m_request));
        *ppData = m_request.lpData;
        *pcb = m_request.cbData;
        m_request.lpData = nullptr;
        m_request.cbData = 0;
        return hr;
    }

private:
    IReplNotify* m_pNotify;
    SDREQUEST m_request;
};

bool DesktopFileExists(const std::u16string& name, void* folder) {
    const std::string path = *static_cast<const std::string*>(folder) + Narrow(name);
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The desktop's temporary folder, with its trailing backslash.
std::string DesktopTempPath() {
    char szTemp[MAX_PATH] = {};
    const DWORD cch = GetTempPathA(MAX_PATH, szTemp);
    return cch > 0 && cch < MAX_PATH ? std::string(szTemp) : std::string();
}

// A local file that exists only for one message: deleted with the holder.
class CTempFiles {
public:
    CTempFiles() = default;
    ~CTempFiles() {
        for (const std::string& path : m_paths) DeleteFileA(path.c_str());
    }
    CTempFiles(const CTempFiles&) = delete;
    CTempFiles& operator=(const CTempFiles&) = delete;
    void Add(std::string path) { m_paths.push_back(std::move(path)); }

private:
    std::vector<std::string> m_paths;
};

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
            CAnsiText ansi(utf8 ? Utf8ToAnsi(utf8.get()) : nullptr);
            if (ansi) text = ansi.get();
        } else {
            std::u16string wide;
            for (DWORD i = 0; i + 1 < size; i += 2) {
                const WCHAR c = static_cast<WCHAR>(pView[i] | pView[i + 1] << 8);
                if (c == 0) break;
                wide += c;
            }
            text = Narrow(wide);
        }
        UnmapViewOfFile(pView);
    }
    if (hMapping) CloseHandle(hMapping);
    CloseHandle(hFile);
    return text;
}

// Sends a message composed on the device through the mail client: its
// attachments fetched from the device, its body file copied. The result of
// MAPISendMail decides: a failed send is a failure, so that the manager
// keeps the device's Outbox copy and offers it again.
HRESULT SendOutboxMessage(CMailFolder* pFolder, CMailItem* pItem, const MAILDEVICEPACKET& packet) {
    CMailStore* pStore = pFolder->GetMailStore();
    IReplNotify* pNotify = pStore ? pStore->GetNotify() : nullptr;
    if (packet.hasDeliveryTime) pItem->SetReceivedTime(packet.ftDelivery);

    std::vector<MAILRECIPIENT> recipients;
    if (packet.hasTo) ParseRecipients(packet.to, recipients, MAPI_TO);
    if (packet.hasCc) ParseRecipients(packet.cc, recipients, MAPI_CC);
    if (packet.hasBcc) ParseRecipients(packet.bcc, recipients, MAPI_BCC);

    const std::string temp = DesktopTempPath();
    CTempFiles tempFiles;  // every local file made for this mail
    std::vector<std::string> files;
    CMailNameSet names;

    // Attachments, through the sync-data requests, when the device has the
    // "Message" type registered.
    HKEY hKey = nullptr;
    const bool deviceHasType =
        CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Windows CE Services\\Synchronization\\Objects\\Message", 0, 0, &hKey) ==
        ERROR_SUCCESS;
    if (hKey) CeRegCloseKey(hKey);
    if (!packet.attachments.empty() && deviceHasType && pNotify && !temp.empty()) {
        // A local name leaves room in the path for the temporary folder, a
        // " (n)" of a collision, and two bytes per character of a double-byte
        // code page.
        const size_t cchLocalName = temp.size() + 16 < MAX_PATH ? std::min<size_t>((MAX_PATH - 16 - temp.size()) / 2, 150) : 1;
        CSyncDataRequests requests(pNotify);
        const DWORD cbEntryId = packet.pEntryIdBlock ? ReadLE32(packet.pEntryIdBlock) : 0;
        const HRESULT hrOpen =
            requests.Set(SYNC_MSG_OPEN, packet.pEntryIdBlock ? packet.pEntryIdBlock + 4 : nullptr, cbEntryId);
        // A message the device could not open has no attachments to give;
        // the close still goes, so that the device lets go of its lock.
        for (size_t i = 0; SUCCEEDED(hrOpen) && i < packet.attachments.size(); ++i) {
            BYTE record[ATTACH_RECORD_SIZE];
            WriteAttachRecord(packet.attachments[i], record);
            requests.Set(SYNC_MSG_SET_ATTACHMENT, record, sizeof record);
            LPBYTE pAnswer = nullptr;
            UINT cbAnswer = 0;
            const HRESULT hrGet = requests.Get(SYNC_MSG_GET_ATTACHMENT, &pAnswer, &cbAnswer);
            if (SUCCEEDED(hrGet) && pAnswer && cbAnswer >= ATTACH_RECORD_SIZE) {
                ATTACHRECORD answer;
                ReadAttachRecord(pAnswer, &answer);
                // The local copy carries the attachment's own name, reduced
                // to a bare name and made unique within this mail.
                const std::u16string fallback = u"attachment" + Widen(std::to_string(i + 1).c_str()) + u".dat";
                std::u16string name = MakeBareFileName(packet.attachments[i].szName, fallback, cchLocalName);
                std::string local = Narrow(names.Claim(name, DesktopFileExists, const_cast<std::string*>(&temp)));
                for (char& c : local)
                    if (c == '?') c = '_';  // a character the code page lacks
                if (local.empty()) local = Narrow(fallback);
                const std::string localPath = temp + local;
                if (CopyFileFromDevice(localPath.c_str(), answer.szName)) {
                    tempFiles.Add(localPath);
                    std::vector<std::string> produced;
                    if (ConvertFile(pNotify, localPath.c_str(), produced, CONVERT_FROM_DEVICE) > 0) {
                        files.push_back(produced.front());
                        for (const std::string& p : produced)
                            if (p != localPath) tempFiles.Add(p);
                    }
                }
                // The device wrote the file for this fetch only.
                if (IsDeviceTempFile(answer.szName)) CeDeleteFile(answer.szName);
            }
            if (pAnswer) GlobalFree(pAnswer);
        }
        BYTE status[4];
        WriteLE32(status, packet.dwStatus);
        requests.Set(SYNC_MSG_CLOSE, status, sizeof status);
    }

    // The body file: HTML travels as an attachment and as plain text, UTF-16
    // text as the note text.
    std::string noteText;
    bool bodyCopied = false;
    if (packet.hasBody && !packet.body.empty() && !temp.empty()) {
        char szUnique[MAX_PATH] = {};
        if (GetTempFileNameA(temp.c_str(), "ATT", 0, szUnique)) {
            tempFiles.Add(szUnique);
            std::string local = szUnique;
            const size_t dot = local.rfind('.');
            if (dot != std::string::npos && local.find('\\', dot) == std::string::npos) local.erase(dot);
            local += ".html";
            if (CopyFileFromDevice(local.c_str(), packet.body.c_str())) {
                bodyCopied = true;
                tempFiles.Add(local);
                noteText = ReadBodyFile(local, packet.dwStatus);
                if (packet.dwStatus & MSGSTATUS_HTML_BODY) files.push_back(local);
            }
        }
    }

    const std::string subject = Narrow(packet.subject);
    const std::string sender = Narrow(packet.sender);
    MapiRecipDesc originator;
    std::memset(&originator, 0, sizeof originator);
    originator.ulRecipClass = MAPI_ORIG;
    originator.lpszName = const_cast<LPSTR>("");
    originator.lpszAddress = const_cast<LPSTR>(sender.c_str());
    std::vector<MapiRecipDesc> recips(recipients.size());
    for (size_t i = 0; i < recipients.size(); ++i) {
        std::memset(&recips[i], 0, sizeof recips[i]);
        recips[i].ulRecipClass = recipients[i].ulClass;
        recips[i].lpszAddress = const_cast<LPSTR>(recipients[i].address.c_str());
    }
    std::vector<MapiFileDesc> fileDescs(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        std::memset(&fileDescs[i], 0, sizeof fileDescs[i]);
        fileDescs[i].lpszPathName = const_cast<LPSTR>(files[i].c_str());
    }
    MapiMessage message;
    std::memset(&message, 0, sizeof message);
    message.lpszSubject = const_cast<LPSTR>(subject.c_str());
    message.lpszNoteText = noteText.empty() ? nullptr : const_cast<LPSTR>(noteText.c_str());
    message.flFlags = MAPI_UNREAD | MAPI_SENT;
    message.lpOriginator = &originator;
    message.nRecipCount = static_cast<ULONG>(recips.size());
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    message.nFileCount = static_cast<ULONG>(fileDescs.size());
    message.lpFiles = fileDescs.empty() ? nullptr : fileDescs.data();

    const HWND hwnd = pNotify ? pNotify->GetWindow(0) : nullptr;
    const ULONG rc = pFolder->GetSimpleMapi().SendMail(reinterpret_cast<ULONG_PTR>(hwnd), &message);
    if (rc != SUCCESS_SUCCESS) return E_FAIL;
    // The mail went: the device's body file has served its purpose.
    if (bodyCopied && IsDeviceTempFile(packet.body.c_str())) CeDeleteFile(packet.body.c_str());
    return S_OK;
}

}  // namespace

CMailHandler::CMailHandler() = default;

CMailHandler::~CMailHandler() { FreePacket(&m_Packet); }

STDMETHODIMP CMailHandler::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMailHandler::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CMailHandler::Release() {
    const LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CMailHandler::Setup(PREPLSETUP pSetup) {
    if (!pSetup) return E_INVALIDARG;
    if (pSetup->fRead)
        m_pReadSetup = pSetup;
    else
        m_pWriteSetup = pSetup;
    return S_OK;
}

STDMETHODIMP CMailHandler::Reset(PREPLSETUP pSetup) {
    if (!pSetup) return S_OK;
    if (pSetup->fRead) {
        ResetPacket(&m_Packet, 0);
        m_pReadSetup = nullptr;
        return S_OK;
    }
    // A message the device put into its Deleted Items goes on the desktop
    // too: the manager hears of it and deletes it through DeleteObj.
    if (pSetup->hItem && pSetup->hFolder) {
        CMailFolder* pFolder = CMailFolder::FromHandle(pSetup->hFolder);
        CMailItem* pItem = CMailItem::FromHandle(pSetup->hItem);
        const MAILDEVICESTATE* pState = pFolder->FindDeviceState(pItem);
        CMailStore* pStore = pFolder->GetMailStore();
        IReplNotify* pNotify = pStore ? pStore->GetNotify() : nullptr;
        if (pState && pState->dwFolderTag == MAIL_FOLDER_DELETED && pNotify) {
            auto* pDeleted = new CMailItem(pStore);
            pDeleted->CopyObject(pItem);
            if (FAILED(pNotify->OnItemNotify(RNC_DELETED, const_cast<LPSTR>(POSTREL_PROGID),
                                             const_cast<LPSTR>(POSTREL_OBJTYPE), pDeleted->Handle(), 0)))
                pDeleted->FreeObject();
        }
    }
    m_pWriteSetup = nullptr;
    return S_OK;
}

STDMETHODIMP CMailHandler::GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) {
    if (!m_pReadSetup || !m_pReadSetup->hItem || !m_pReadSetup->hFolder) return E_UNEXPECTED;
    if (!lppbData || !pcbData) return E_POINTER;
    CMailFolder* pFolder = CMailFolder::FromHandle(m_pReadSetup->hFolder);
    CMailItem* pItem = CMailItem::FromHandle(m_pReadSetup->hItem);
    CMailStore* pStore = pFolder->GetMailStore();
    IReplNotify* pNotify = pStore ? pStore->GetNotify() : nullptr;
    const MAILOPTIONS& options = pFolder->GetOptions();

    // The message id's signed decimal text also names the body file.
    char szId[MAIL_ID_TEXT_SIZE];
    FormatMessageIdText(pItem->GetMessageId(), szId);
    lpMapiMessage pMessage = nullptr;
    if (pFolder->GetSimpleMapi().ReadMail(szId, MAPI_PEEK, &pMessage) != SUCCESS_SUCCESS || !pMessage)
        return SYNC_E_PACKET_FAILED;
    // The packet handed out before stays valid until the read succeeded.
    ResetPacket(&m_Packet, cbRecommend);

    FILETIME ftReceived = pItem->GetReceivedTime();
    AppendProperty(&m_Packet, PR_MESSAGE_DELIVERY_TIME, &ftReceived);
    AppendProperty(&m_Packet, PR_SUBJECT_W, Widen(pMessage->lpszSubject).c_str());
    LPCSTR lpszOrigName = pMessage->lpOriginator ? pMessage->lpOriginator->lpszName : nullptr;
    LPCSTR lpszOrigAddress = pMessage->lpOriginator ? pMessage->lpOriginator->lpszAddress : nullptr;
    AppendProperty(&m_Packet, PR_SENDER_EMAIL_ADDRESS_W, Widen(MakeSenderText(lpszOrigName, lpszOrigAddress).c_str()).c_str());
    AppendProperty(&m_Packet, PR_SENDER_NAME_W, Widen(lpszOrigName).c_str());

    // Recipient lists in the message's order; classes other than To, Cc
    // and Bcc stay out.
    std::string lists[3];
    for (ULONG i = 0; pMessage->lpRecips && i < pMessage->nRecipCount; ++i) {
        const MapiRecipDesc& r = pMessage->lpRecips[i];
        if (r.ulRecipClass < MAPI_TO || r.ulRecipClass > MAPI_BCC) continue;
        std::string& list = lists[r.ulRecipClass - MAPI_TO];
        if (!list.empty()) list += ';';
        list += MakeSenderText(r.lpszName, r.lpszAddress);
    }
    const DWORD kListTags[3] = {PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_W};
    for (int i = 0; i < 3; ++i)
        if (!lists[i].empty()) AppendProperty(&m_Packet, kListTags[i], Widen(lists[i].c_str()).c_str());

    ULONGLONG cbContent = 0, cbSent = 0;
    DWORD dwStatus = 0, cAttachSent = 0;
    const ULONG cFiles = pMessage->lpFiles ? pMessage->nFileCount : 0;
    CMailNameSet deviceNames;
    deviceNames.Claim(Widen(szId));  // the body file's name

    if (cFiles > 0) {
        const DWORD n = cFiles < MAIL_MAX_ATTACHMENTS ? cFiles : MAIL_MAX_ATTACHMENTS;
        AppendProperty(&m_Packet, PR_ATTACH_NUM, &n);
        std::vector<BYTE> records(static_cast<size_t>(n) * ATTACH_RECORD_SIZE);
        for (DWORD i = 0; i < n; ++i) {
            LPCSTR lpszPath = pMessage->lpFiles[i].lpszPathName ? pMessage->lpFiles[i].lpszPathName : "";
            ATTACHRECORD record;
            std::memset(&record, 0, sizeof record);
            record.dwKind = ATTACH_KIND_NAME;
            SetAttachRecordName(&record, Widen(PathFindFileNameA(lpszPath)).c_str());
            record.dwSize = LocalFileSize(lpszPath);
            cbContent += record.dwSize;
            const bool chosen = (options.Options & MAILOPT_ATTACHMENTS) &&
                                (!(options.Options & MAILOPT_SIZE_LIMIT) ||
                                 (record.dwSize > 0 && record.dwSize < MailSizeLimitBytes(&options)));
            if (chosen) {
                cbSent += record.dwSize;
                WCHAR szDevicePath[MAIL_NAME_CHARS], szName[MAIL_NAME_CHARS];
                std::memset(szName, 0, sizeof szName);
                const DWORD cb = PushAttachmentToDevice(pNotify, lpszPath, szDevicePath, szName, &deviceNames);
                if (szName[0]) SetAttachRecordName(&record, szName);
                if (cb) {
                    record.dwKind = ATTACH_KIND_CONTENT;
                    record.dwSize = cb;
                    ++cAttachSent;
                }
            }
            WriteAttachRecord(record, records.data() + static_cast<size_t>(i) * ATTACH_RECORD_SIZE);
        }
        const PACKETBLOB blob = {static_cast<DWORD>(records.size()), records.data()};
        AppendProperty(&m_Packet, PR_ATTACH_DATA_BIN, &blob);
    }

    if (options.BodyLimit != MAIL_BODY_NONE) {
        WCHAR szName[MAIL_NAME_CHARS];
        if ((options.Options & MAILOPT_HTML_BODY) && DeviceTakesHtml()) {
            if (IStream* pStream = OpenHtmlBody(pFolder, pItem)) {
                LARGE_INTEGER zero = {};
                ULARGE_INTEGER end = {};
                if (SUCCEEDED(pStream->Seek(zero, STREAM_SEEK_END, &end))) {
                    const DWORD cbBody = ClampToDword(end.QuadPart);
                    cbContent += cbBody;
                    DWORD cbSend = cbBody;
                    if (options.BodyLimit != MAIL_BODY_ALL && cbBody >= options.BodyLimit) cbSend = options.BodyLimit;
                    if (cbSend < cbBody) dwStatus |= MSGSTATUS_BODY_CUT;
                    cbSent += cbSend;
                    // The name goes even when the write failed: the device
                    // then finds no file and leaves the body empty.
                    WriteStreamToDevice(pStream, cbSend, szId, szName);
                    AppendProperty(&m_Packet, PR_BODY_HTML_W, szName);
                    dwStatus |= MSGSTATUS_HTML_BODY;
                }
                pStream->Release();
            }
        }
        if (!(dwStatus & MSGSTATUS_HTML_BODY) && pMessage->lpszNoteText) {
            DWORD cch = static_cast<DWORD>(std::strlen(pMessage->lpszNoteText));
            cbContent += 2ull * cch;
            if (options.BodyLimit != MAIL_BODY_ALL && options.BodyLimit < cch) {
                // Cut on a character boundary, so no character is split.
                cch = CutAtCharacter(pMessage->lpszNoteText, options.BodyLimit);
                dwStatus |= MSGSTATUS_BODY_CUT;
            }
            cbSent += 2ull * cch;
            WriteTextToDevice(pMessage->lpszNoteText, cch, szId, szName);
            AppendProperty(&m_Packet, PR_BODY_W, szName);
            dwStatus |= MSGSTATUS_TEXT_BODY;
        }
    }

    const DWORD dwContent = ClampToDword(cbContent), dwSent = ClampToDword(cbSent);
    AppendProperty(&m_Packet, PKT_CONTENT_SIZE, &dwContent);
    AppendProperty(&m_Packet, PR_MESSAGE_SIZE, &dwSent);
    BYTE marker[MAIL_MARKER_SIZE];
    MakeSpecialFolderMarker(MAIL_FOLDER_INBOX, marker);
    const PACKETBLOB markerBlob = {MAIL_MARKER_SIZE, marker};
    AppendProperty(&m_Packet, PKT_SPECIAL_FOLDER, &markerBlob);
    const DWORD dwFlags = ((pMessage->flFlags & MAPI_UNREAD) ? 0 : MSGFLAG_READ) | (cFiles ? MSGFLAG_HASATTACH : 0);
    AppendProperty(&m_Packet, PR_MESSAGE_FLAGS, &dwFlags);
    if (cAttachSent < cFiles) dwStatus |= MSGSTATUS_ATTACH_MISSING;
    AppendProperty(&m_Packet, PR_MSG_STATUS, &dwStatus);

    // The read's attachment files hold mail content: none outlives the
    // packet (the pushed ones are gone already).
    for (ULONG i = 0; i < cFiles; ++i)
        if (pMessage->lpFiles[i].lpszPathName) DeleteFileA(pMessage->lpFiles[i].lpszPathName);
    pFolder->GetSimpleMapi().FreeBuffer(pMessage);

    *lppbData = m_Packet.m_pStart;
    *pcbData = PacketSize(&m_Packet);
    return RWRN_LAST_PACKET;
}

STDMETHODIMP CMailHandler::SetPacket(LPBYTE lpbData, DWORD cbData) {
    if (!m_pWriteSetup || !m_pWriteSetup->hFolder) return E_UNEXPECTED;
    MAILDEVICEPACKET packet;
    ReadDevicePacket(lpbData, lpbData ? cbData : 0, &packet);

    CMailFolder* pFolder = CMailFolder::FromHandle(m_pWriteSetup->hFolder);
    CMailStore* pStore = pFolder->GetMailStore();
    auto* pItem = new CMailItem(pStore);
    if (m_pWriteSetup->hItem) pItem->CopyObject(CMailItem::FromHandle(m_pWriteSetup->hItem));

    HRESULT hr = S_OK;
    if (m_pWriteSetup->dwFlags & RSF_NEW_OBJECT) {
        if (packet.dwFolderTag == MAIL_FOLDER_OUTBOX) {
            hr = SendOutboxMessage(pFolder, pItem, packet);
            if (SUCCEEDED(hr)) hr = SYNC_E_ITEM_NOT_KEPT;
        } else if (packet.dwFolderTag == MAIL_FOLDER_INBOX) {
            hr = SYNC_E_ITEM_NOT_KEPT;
        } else {
            hr = SYNC_E_KIND_REFUSED;
        }
    } else {
        const bool deleted = packet.dwFolderTag == MAIL_FOLDER_DELETED;
        if ((packet.dwFolderTag == MAIL_FOLDER_INBOX || deleted) &&
            ((packet.dwStatus & (MSGSTATUS_WANT_MESSAGE | MSGSTATUS_WANT_ATTACH)) || deleted) && m_pWriteSetup->hItem) {
            MAILDEVICESTATE state;
            state.dwFlags = packet.dwFlags;
            state.dwStatus = packet.dwStatus;
            state.dwFolderTag = packet.dwFolderTag;
            state.entryId = packet.pEntryIdBlock;
            for (const ATTACHRECORD& record : packet.attachments) {
                MAILATTACHRECORD bytes;
                WriteAttachRecord(record, bytes.data());
                state.attachments.push_back(bytes);
            }
            pFolder->FileDeviceState(pItem, std::move(state));
        }
        if (deleted) hr = SYNC_E_ITEM_NOT_KEPT;
    }

    if (hr == S_OK)
        m_pWriteSetup->hItem = pItem->Handle();
    else
        pItem->FreeObject();
    return hr;
}

STDMETHODIMP CMailHandler::DeleteObj(PREPLSETUP pSetup) {
    if (!pSetup || !pSetup->hItem || !pSetup->hFolder) return E_UNEXPECTED;
    CMailFolder* pFolder = CMailFolder::FromHandle(pSetup->hFolder);
    CMailItem* pItem = CMailItem::FromHandle(pSetup->hItem);
    pFolder->RemoveDeviceState(pItem);
    char szId[MAIL_ID_TEXT_SIZE];
    FormatMessageIdText(pItem->GetMessageId(), szId);
    const ULONG rc = pFolder->GetSimpleMapi().DeleteMail(szId);
    // Deleted, or already gone: either way the desktop no longer holds it.
    return rc == SUCCESS_SUCCESS || rc == MAPI_E_INVALID_MESSAGE ? S_OK : E_FAIL;
}
