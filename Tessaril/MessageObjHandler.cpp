// The message object handler: a message to a packet (device to desktop), a
// packet to a new message or a read flag (desktop to device), and deletion.
#include "MapiProps.h"
#include "MessagePacket.h"
#include "MessageTypeHandler.h"
#include "PimPacket.h"
#include "Provider.h"
#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbLock.h"
#include "shared/ChangeState.h"
#include "shared/RowSetHolder.h"

#include <win/files.h>
#include <win/registry.h>
#include <win/strings.h>
#include <win/time.h>

#include <string>
#include <vector>

namespace {

const WCHAR kNoteClass[] = u"IPM.Note";
const WCHAR kProductKey[] = u"Software\\Corvanta\\Tessaril";
const BYTE kUtf8Mark[3] = {0xEF, 0xBB, 0xBF};
// Status of an attachment whose content is not on the device.
constexpr ULONG kAttachContentMissing = 0x00010000;
// The desktop's own status bits: cleared before the status is stored.
constexpr DWORD kDesktopStatusMask = ~(MSGSTATUS_HTML_BODY | MSGSTATUS_TEXT_BODY);

// A DWORD setting of the current user; 0 when the key or value is missing.
bool ReadUserDword(LPCWSTR keyPath, LPCWSTR name, DWORD* value) {
    *value = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, cb = sizeof *value;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &cb);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || cb != sizeof *value) {
        *value = 0;
        return false;
    }
    return true;
}

// Keeps the first failure of a sequence of steps that all run.
class CFirstFailure {
public:
    void Note(HRESULT hr) {
        if (SUCCEEDED(m_hr) && FAILED(hr)) m_hr = hr;
    }
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr = S_OK;
};

// One row at a time of a table, until a query fails or no row is left: the
// failed query's answer, else S_OK.
template <class F>
HRESULT ForEachRow(IMAPITable* table, F&& f) {
    for (;;) {
        CRowSetHolder rows;
        const HRESULT hr = table->QueryRows(1, 0, &rows);
        if (FAILED(hr)) return hr;
        if (!rows.Get() || rows->cRows == 0) return S_OK;
        f(rows->aRow[0]);
    }
}

// Whether a message carrying this search key (a copy carries its
// original's) lies in the folder; a failure when the folder cannot be read
// through.
HRESULT HoldsCopy(IMAPIFolder* folder, const SBinary& key, bool* found) {
    *found = false;
    IMAPITable* table = nullptr;
    HRESULT hr = folder->GetContentsTable(0, &table);
    if (FAILED(hr) || !table) return FAILED(hr) ? hr : E_FAIL;
    SizedSPropTagArray(1, columns) = {1, {PR_SEARCH_KEY}};
    hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    if (SUCCEEDED(hr))
        hr = ForEachRow(table, [&](const SRow& row) {
            const SPropValue& v = row.lpProps[0];
            *found = *found || (v.ulPropTag == PR_SEARCH_KEY && v.Value.bin.cb == key.cb &&
                                std::memcmp(v.Value.bin.lpb, key.lpb, key.cb) == 0);
        });
    table->Release();
    return hr;
}

}  // namespace

// ---- Device to desktop ----------------------------------------------------------------

HRESULT CMessageObjHandler::WriteBodyFile(CEOID record, IMessage* pMessage, DWORD status,
                                          WCHAR (&path)[TEMP_PATH_CHARS]) {
    IStream* stream = nullptr;
    bool mark = false;
    HRESULT hr;
    if (status & MSGSTATUS_HTML_BODY) {
        hr = pMessage->OpenProperty(PR_BODY_HTML_A, &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&stream));
        mark = SUCCEEDED(hr);
        if (FAILED(hr))
            hr = pMessage->OpenProperty(PR_BODY_HTML_W, &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&stream));
    } else {
        hr = pMessage->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&stream));
    }
    if (FAILED(hr)) return hr;
    WCHAR name[16];
    hr = StringCchPrintfW(name, 16, u"%.8x.body", record);
    if (SUCCEEDED(hr)) hr = MakeTempPath(name, path);
    // Only a body file written whole is named in the packet.
    if (SUCCEEDED(hr)) hr = WriteStreamToFile(stream, path, mark ? kUtf8Mark : nullptr, mark ? sizeof kUtf8Mark : 0);
    stream->Release();
    return hr;
}

HRESULT CMessageObjHandler::WriteRecipientLists(IMessage* pMessage) {
    IMAPITable* table = nullptr;
    HRESULT hr = pMessage->GetRecipientTable(MAPI_UNICODE, &table);
    if (FAILED(hr)) return hr;
    std::u16string lists[3];
    ForEachRow(table, [&](const SRow& row) {
        const SPropValue* type = FindProp(row.lpProps, row.cValues, PR_RECIPIENT_TYPE);
        if (!type || type->Value.ul < MAPI_TO || type->Value.ul > MAPI_BCC) return;
        const SPropValue* name = FindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W);
        const SPropValue* address = FindProp(row.lpProps, row.cValues, PR_EMAIL_ADDRESS_W);
        const std::u16string text =
            MakeDeviceSenderText(name ? name->Value.lpszW : nullptr, address ? address->Value.lpszW : nullptr);
        if (text.empty()) return;
        std::u16string& list = lists[type->Value.ul - MAPI_TO];
        if (!list.empty()) list += u';';
        list += text;
    });
    table->Release();
    const ULONG tags[3] = {PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_W};
    for (int i = 0; i < 3; ++i)
        if (!lists[i].empty()) AppendProperty(&m_packet, tags[i], lists[i].c_str());
    return S_OK;
}

HRESULT CMessageObjHandler::WriteAttachmentList(IMessage* pMessage) {
    IMAPITable* table = nullptr;
    HRESULT hr = pMessage->GetAttachmentTable(MAPI_UNICODE, &table);
    if (FAILED(hr)) return hr;
    SizedSPropTagArray(4, columns) = {4, {PR_MSG_STATUS, PR_ATTACH_FILENAME_W, PR_ATTACH_NUM, PR_ATTACH_SIZE}};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    std::vector<BYTE> block;
    DWORD count = 0;
    ForEachRow(table, [&](const SRow& row) {
        // Records beyond what one packet can carry are left out.
        if (block.size() + ATTACH_RECORD_SIZE > PACKET_MAX_SIZE) return;
        const SPropValue* status = FindProp(row.lpProps, row.cValues, PR_MSG_STATUS);
        const SPropValue* name = FindProp(row.lpProps, row.cValues, PR_ATTACH_FILENAME_W);
        const SPropValue* num = FindProp(row.lpProps, row.cValues, PR_ATTACH_NUM);
        const SPropValue* size = FindProp(row.lpProps, row.cValues, PR_ATTACH_SIZE);
        ATTACHRECORD record{};
        record.dwKind = status && (status->Value.ul & MSGSTATUS_WANT_MESSAGE) ? ATTACH_KIND_CONTENT : ATTACH_KIND_NAME;
        record.dwSize = size ? size->Value.ul : 0;
        record.dwNumber = num ? num->Value.ul : 0;
        SetAttachRecordName(&record, name ? name->Value.lpszW : nullptr);
        block.resize(block.size() + ATTACH_RECORD_SIZE);
        WriteAttachRecord(record, block.data() + block.size() - ATTACH_RECORD_SIZE);
        ++count;
    });
    table->Release();
    AppendProperty(&m_packet, PR_ATTACH_NUM, &count);
    const PACKETBLOB records{static_cast<DWORD>(block.size()), block.data()};
    AppendProperty(&m_packet, PR_ATTACH_DATA_BIN, &records);
    return S_OK;
}

STDMETHODIMP CMessageObjHandler::GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) {
    if (!lppbData || !pcbData) return E_INVALIDARG;
    *lppbData = nullptr;
    *pcbData = 0;
    if (!m_pReadSetup) return E_FAIL;
    // A recommended size of 0 leaves no packet to hand out.
    if (!ResetPacket(&m_packet, cbRecommend)) return E_FAIL;
    const CEOID record = m_pReadSetup->oid;
    CMapiBinary entryId;
    WORD state = 0;
    if (FAILED(m_type.ReadMessageRecord(record, entryId, &state))) return E_FAIL;
    IMessage* message = nullptr;
    if (FAILED(m_type.OpenMessage(entryId.cb, entryId.lpb, MAPI_BEST_ACCESS, &message))) return E_FAIL;

    CPropValues values;
    if (FAILED(values.Read(message, {PR_MESSAGE_FLAGS, PR_MSG_STATUS}))) {
        message->Release();
        return E_FAIL;
    }
    DWORD flags = values.Long(PR_MESSAGE_FLAGS);
    const DWORD status = values.Long(PR_MSG_STATUS);

    const DWORD folder = m_type.FindSpecialFolder(message);
    if (folder) {
        BYTE marker[MAIL_MARKER_SIZE];
        MakeSpecialFolderMarker(folder, marker);
        const PACKETBLOB blob{MAIL_MARKER_SIZE, marker};
        AppendProperty(&m_packet, PKT_SPECIAL_FOLDER, &blob);
    }
    CPropValues outgoing;
    if (folder == MAIL_FOLDER_OUTBOX && SUCCEEDED(outgoing.Read(message, {PR_SENDER_EMAIL_ADDRESS_W, PR_SENDER_NAME_W,
                                                                          PR_SUBJECT_W, PR_MESSAGE_DELIVERY_TIME,
                                                                          PR_HASATTACH}))) {
        if (const SPropValue* has = outgoing.Find(PR_HASATTACH); has && has->Value.b) flags |= MSGFLAG_HASATTACH;
        FILETIME delivery;
        if (const SPropValue* t = outgoing.Find(PR_MESSAGE_DELIVERY_TIME))
            delivery = t->Value.ft;
        else
            GetSystemTimeAsFileTime(&delivery);
        AppendProperty(&m_packet, PR_MESSAGE_DELIVERY_TIME, &delivery);
        if (LPCWSTR address = outgoing.Text(PR_SENDER_EMAIL_ADDRESS_W)) {
            const std::u16string sender = address[0] == u'<' ? std::u16string(address) : u"<" + std::u16string(address) + u">";
            if (address[0] != 0) AppendProperty(&m_packet, PR_SENDER_NAME_W, sender.c_str());
        }
        if (LPCWSTR subject = outgoing.Text(PR_SUBJECT_W)) AppendProperty(&m_packet, PR_SUBJECT_W, subject);
        WCHAR path[TEMP_PATH_CHARS];
        if (SUCCEEDED(WriteBodyFile(record, message, status, path))) AppendProperty(&m_packet, PR_BODY_W, path);
        WriteRecipientLists(message);
    }
    if (flags & MSGFLAG_HASATTACH) WriteAttachmentList(message);
    message->Release();

    AppendProperty(&m_packet, PR_MESSAGE_FLAGS, &flags);
    AppendProperty(&m_packet, PR_MSG_STATUS, &status);
    const PACKETBLOB id{entryId.cb, entryId.lpb};
    AppendProperty(&m_packet, PR_ENTRYID, &id);
    if (!m_packet.m_pStart) return E_FAIL;  // lost to memory exhaustion
    *lppbData = m_packet.m_pStart;
    *pcbData = PacketSize(&m_packet);
    return RWRN_LAST_PACKET;
}

// ---- Desktop to device ----------------------------------------------------------------

HRESULT CMessageObjHandler::UpdateReadFlag(const MAILPACKETIN& in) {
    CMapiBinary entryId;
    WORD state = 0;
    HRESULT hr = m_type.ReadMessageRecord(m_pWriteSetup->oid, entryId, &state);
    if (FAILED(hr)) return hr;
    IMessage* message = nullptr;
    hr = m_type.OpenMessage(entryId.cb, entryId.lpb, MAPI_BEST_ACCESS, &message);
    if (FAILED(hr)) return hr;
    // Only the read flag is taken over; every other property is ignored.
    CPropValues values;
    hr = values.Read(message, {PR_MESSAGE_FLAGS});
    if (hr == S_OK && in.hasFlags) {
        SPropValue v{};
        v.ulPropTag = PR_MESSAGE_FLAGS;
        v.Value.ul = (values.Long(PR_MESSAGE_FLAGS) & ~MSGFLAG_READ) | (in.dwFlags & MSGFLAG_READ);
        hr = message->SetProps(1, &v, nullptr);
    }
    message->Release();
    return hr;
}

HRESULT CMessageObjHandler::FillNewMessage(IMessage* pMessage, const MAILPACKETIN& in,
                                           std::vector<std::u16string>& consumed) {
    CFirstFailure result;

    // Recipients: one per token of the three lists.
    std::vector<MAILRECIPIENTIN> recipients;
    for (ULONG l = 0; l < 3; ++l)
        if (in.hasList[l]) ParseRecipientList(in.lists[l], MAPI_TO + l, recipients);
    if (!recipients.empty()) {
        LPADRLIST list = nullptr;
        HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(recipients.size())), reinterpret_cast<void**>(&list));
        std::vector<SPropValue> values(recipients.size() * 4);
        if (SUCCEEDED(hr)) {
            list->cEntries = static_cast<ULONG>(recipients.size());
            for (size_t i = 0; i < recipients.size(); ++i) {
                SPropValue* v = &values[i * 4];
                v[0].ulPropTag = PR_RECIPIENT_TYPE;
                v[0].Value.ul = recipients[i].ulType;
                v[1].ulPropTag = PR_ADDRTYPE_W;
                v[1].Value.lpszW = const_cast<LPWSTR>(u"SMTP");
                v[2].ulPropTag = PR_EMAIL_ADDRESS_W;
                v[2].Value.lpszW = recipients[i].address.data();
                v[3].ulPropTag = PR_DISPLAY_NAME_W;
                v[3].Value.lpszW = recipients[i].name.data();
                list->aEntries[i].ulReserved1 = 0;
                list->aEntries[i].cValues = recipients[i].hasName ? 4 : 3;
                list->aEntries[i].rgPropVals = v;
            }
            hr = pMessage->ModifyRecipients(MODRECIP_ADD, list);
            MAPIFreeBuffer(list);
        }
        result.Note(hr);
    }

    // The message properties the packet carried; the class makes it a note
    // like every other message of the synchronized folders.
    SPropValue props[8] = {};
    ULONG n = 0;
    props[n].ulPropTag = PR_MESSAGE_CLASS_W;
    props[n++].Value.lpszW = const_cast<LPWSTR>(kNoteClass);
    if (in.hasDeliveryTime) {
        props[n].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
        props[n++].Value.ft = in.ftDelivery;
    }
    if (in.hasSubject) {
        props[n].ulPropTag = PR_SUBJECT_W;
        props[n++].Value.lpszW = const_cast<LPWSTR>(in.subject.c_str());
    }
    if (in.hasSenderAddress) {
        props[n].ulPropTag = PR_SENDER_EMAIL_ADDRESS_W;
        props[n++].Value.lpszW = const_cast<LPWSTR>(in.senderAddress.c_str());
    }
    if (in.hasSenderName) {
        props[n].ulPropTag = PR_SENDER_NAME_W;
        props[n++].Value.lpszW = const_cast<LPWSTR>(in.senderName.c_str());
    }
    if (in.hasFlags) {
        props[n].ulPropTag = PR_MESSAGE_FLAGS;
        props[n++].Value.ul = in.dwFlags;
    }
    if (in.hasStatus) {
        props[n].ulPropTag = PR_MSG_STATUS;
        props[n++].Value.ul = in.dwStatus & kDesktopStatusMask;
    }
    if (in.hasContentSize) {
        props[n].ulPropTag = PKT_CONTENT_SIZE;
        props[n++].Value.ul = in.dwContentSize;
    }
    result.Note(pMessage->SetProps(n, props, nullptr));

    // Body: the named file holds it when the status says so; otherwise the
    // body is emptied and the file left alone. A missing (or refused) file
    // leaves the body empty.
    if (in.hasBodyName) {
        const bool html = (in.dwStatus & MSGSTATUS_HTML_BODY) != 0;
        IStream* body = nullptr;
        HRESULT hr = pMessage->OpenProperty(html ? PR_BODY_HTML_A : PR_BODY_W, &IID_IStream, 0,
                                            MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<IUnknown**>(&body));
        result.Note(hr);
        if (SUCCEEDED(hr)) {
            if (in.dwStatus & (MSGSTATUS_HTML_BODY | MSGSTATUS_TEXT_BODY)) {
                hr = CopyFileToStream(in.bodyName.c_str(), body, &consumed);
                if (!IsMissingFile(hr)) result.Note(hr);
            } else {
                ULARGE_INTEGER zero{};
                hr = body->SetSize(zero);
                if (SUCCEEDED(hr)) hr = body->Commit(0);
                result.Note(hr);
            }
            body->Release();
        }
    }

    // Attachments: one per record. The content of a kind-82 record comes
    // from its file; an attachment without its content says so in its
    // status, so that it can be asked for later.
    std::vector<ATTACHRECORD> records;
    ReadPacketAttachments(in, records);
    for (const ATTACHRECORD& record : records) {
        ULONG num = 0;
        IAttach* attach = nullptr;
        HRESULT hr = pMessage->CreateAttach(nullptr, 0, &num, &attach);
        result.Note(hr);
        if (FAILED(hr)) continue;
        bool copied = false;
        if (record.dwKind == ATTACH_KIND_CONTENT) {
            IStream* data = nullptr;
            hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                      reinterpret_cast<IUnknown**>(&data));
            result.Note(hr);
            if (SUCCEEDED(hr)) {
                hr = CopyFileToStream(record.szName, data, &consumed);
                copied = SUCCEEDED(hr);
                if (!IsMissingFile(hr)) result.Note(hr);
                data->Release();
            }
        }
        result.Note(SetAttachmentProps(attach, record, copied ? 0 : kAttachContentMissing));
        attach->Release();
    }
    return result.Result();
}

STDMETHODIMP CMessageObjHandler::SetPacket(LPBYTE lpbData, DWORD cbData) {
    if (!m_pWriteSetup) return E_UNEXPECTED;
    IMAPIFolder* inbox = nullptr;
    HRESULT hr = m_type.OpenStoreFolder(MAIL_FOLDER_INBOX, &inbox);
    if (FAILED(hr)) return hr;
    // Nothing is created or changed for a packet that is not whole.
    if (!PacketIsComplete(lpbData, cbData)) {
        inbox->Release();
        return SYNC_E_PACKET_FAILED;
    }
    // What an earlier write could not take back goes first.
    m_type.DeleteLeftovers(inbox);
    MAILPACKETIN in;
    ReadDesktopMessagePacket(lpbData, cbData, &in);
    CProvider& provider = m_type.Provider();
    const WORD state = chgstate::AfterProviderMessageWrite(m_type.PartnerBit());

    if (!(m_pWriteSetup->dwFlags & RSF_NEW_OBJECT)) {
        inbox->Release();
        hr = UpdateReadFlag(in);
        if (FAILED(hr)) return hr;
        CChangeDb db;
        hr = OpenChangeDb(provider, CMessageTypeHandler::kChangeDb, db);
        if (SUCCEEDED(hr)) WriteRecordState(provider, db, m_pWriteSetup->oid, state);
        return hr;
    }

    IMessage* message = nullptr;
    hr = inbox->CreateMessage(nullptr, 0, &message);
    if (FAILED(hr)) {
        inbox->Release();
        return hr;
    }
    CPropValues created;
    const SBinary* entryId = SUCCEEDED(created.Read(message, {PR_ENTRYID})) ? created.Binary(PR_ENTRYID) : nullptr;
    std::vector<std::u16string> consumed;
    hr = entryId ? FillNewMessage(message, in, consumed) : E_FAIL;
    message->Release();
    // The store keeps a new message once it is let go; one it could not
    // keep then (a full disk) gets no record.
    if (SUCCEEDED(hr)) {
        IMessage* stored = nullptr;
        hr = m_type.OpenMessage(entryId->cb, entryId->lpb, MAPI_BEST_ACCESS, &stored);
        if (stored) stored->Release();
    }

    CEOID record = 0;
    if (SUCCEEDED(hr)) {
        CChangeDb db;
        hr = OpenChangeDb(provider, CMessageTypeHandler::kChangeDb, db);
        if (SUCCEEDED(hr)) {
            CEPROPVAL values[2] = {};
            values[0].propid = CHGPROP_STATE;
            values[0].val.uiVal = state;
            values[1].propid = CHGPROP_ENTRYID;
            values[1].val.blob.dwCount = entryId->cb;
            values[1].val.blob.lpb = entryId->lpb;
            record = WriteNewRecord(provider, db, values, 2);
            if (!record) hr = SYNC_E_RECORD_FAILED;
        }
    }
    if (FAILED(hr)) {
        // Nothing appears without its record; the files stay for a retry.
        if (entryId) {
            SBinary id = *entryId;
            ENTRYLIST list{1, &id};
            if (FAILED(inbox->DeleteMessages(&list, 0, nullptr, 0))) m_type.KeepLeftover(id);
        }
        inbox->Release();
        return hr;
    }
    inbox->Release();
    m_pWriteSetup->oidNew = record;
    for (const std::u16string& path : consumed) DeleteFileW(path.c_str());
    return S_OK;
}

// ---- Deletion -----------------------------------------------------------------------------

STDMETHODIMP CMessageObjHandler::DeleteObj(PREPLSETUP pSetup) {
    if (!pSetup) return E_INVALIDARG;
    CChangeDbLock lock(m_type.Mutex());
    CMapiBinary entryId;
    WORD state = 0;
    IMessage* message = nullptr;
    if (FAILED(m_type.ReadMessageRecord(pSetup->oid, entryId, &state)) ||
        FAILED(m_type.OpenMessage(entryId.cb, entryId.lpb, MAPI_BEST_ACCESS, &message)))
        return E_FAIL;
    CPropValues parentId, outboxId;
    HRESULT hr = parentId.Read(message, {PR_PARENT_ENTRYID, PR_SEARCH_KEY});
    const SBinary* parent = SUCCEEDED(hr) ? parentId.Binary(PR_PARENT_ENTRYID) : nullptr;
    const SBinary* searchKey = SUCCEEDED(hr) ? parentId.Binary(PR_SEARCH_KEY) : nullptr;
    IMsgStore* store = m_type.Store();
    if (!parent || !store) {
        message->Release();
        return E_FAIL;
    }
    ULONG type = 0;
    IUnknown* unknown = nullptr;
    if (FAILED(store->OpenEntry(parent->cb, reinterpret_cast<LPENTRYID>(parent->lpb), nullptr, MAPI_MODIFY, &type,
                                &unknown)) ||
        !unknown) {
        message->Release();
        return E_FAIL;
    }
    if (type != MAPI_FOLDER) {
        unknown->Release();
        message->Release();
        return E_FAIL;
    }
    auto* folder = static_cast<IMAPIFolder*>(unknown);
    const SBinary* outbox = SUCCEEDED(outboxId.Read(store, {PR_IPM_OUTBOX_ENTRYID}))
                                ? outboxId.Binary(PR_IPM_OUTBOX_ENTRYID)
                                : nullptr;
    ULONG same = 0;
    IMAPISession* session = m_type.Session();
    if (!outbox || !session ||
        FAILED(session->CompareEntryIDs(parent->cb, reinterpret_cast<LPENTRYID>(parent->lpb), outbox->cb,
                                        reinterpret_cast<LPENTRYID>(outbox->lpb), 0, &same))) {
        folder->Release();
        message->Release();
        return E_FAIL;
    }
    SBinary id{entryId.cb, entryId.lpb};
    ENTRYLIST list{1, &id};
    if (same) {
        // A message composed on the device that the desktop has sent: a copy
        // goes to Sent Items when the device keeps sent mail. A copy that
        // cannot be made (a full store) keeps the message where it is and
        // fails the deletion: the user's only copy is never deleted for a
        // copy that is not there. The desktop offers it again, and finds it
        // sent then.
        DWORD noKeep = 0, saveSent = 0;
        ReadUserDword(kProductKey, u"NoKeepSentOver", &noKeep);
        if (noKeep == 0 && ReadUserDword(u"Software\\Microsoft\\Inbox\\Settings", u"SaveSent", &saveSent) &&
            saveSent != 0) {
            IMAPIFolder* sent = nullptr;
            hr = m_type.OpenStoreFolder(MAIL_FOLDER_SENT, &sent);
            // The copy and the deletion are two changes of the store: a
            // deletion cut short between them (the process killed) is asked
            // for again. The message gets a search key before it is copied,
            // which the copy keeps, so that the second time finds the copy
            // made the first time and does not make another.
            // The key is the message's own entry identifier: a key it
            // carries from elsewhere (a copy of a message sent before, put
            // back in the Outbox) names another message's copies and is
            // replaced. (A key that cannot be set leaves only that protection
            // out.)
            const bool ownKey = searchKey && searchKey->cb == id.cb &&
                                std::memcmp(searchKey->lpb, id.lpb, id.cb) == 0;
            bool copied = false;
            if (SUCCEEDED(hr) && ownKey) hr = HoldsCopy(sent, *searchKey, &copied);
            if (SUCCEEDED(hr) && !ownKey) {
                SPropValue key{};
                key.ulPropTag = PR_SEARCH_KEY;
                key.Value.bin = id;
                if (SUCCEEDED(message->SetProps(1, &key, nullptr))) message->SaveChanges(KEEP_OPEN_READWRITE);
            }
            if (SUCCEEDED(hr) && !copied) hr = folder->CopyMessages(&list, nullptr, sent, 0, nullptr, 0);
            if (sent) sent->Release();
            if (FAILED(hr)) {
                folder->Release();
                message->Release();
                return hr;
            }
        }
    }
    message->Release();
    // The record goes when the notification service hears of the deletion.
    hr = folder->DeleteMessages(&list, 0, nullptr, 0);
    folder->Release();
    return hr;
}
