/*
 * Plays the device end of a mail synchronization from lists held in memory. TakeChanges turns
 * Outbox messages and queued requests into packets, ChangeResult and DeleteObject trim the lists
 * afterwards, and ReceivePacket parses what the desktop sends into the received list. In between,
 * SyncData answers the desktop's requests. MessageRequest keeps the open message and the kept
 * attachment record from one call to the next, so an attachment is fetched by open, set and get in
 * that order. Bodies and attachment contents travel as files in the device's temporary folder; the
 * packets carry their names or paths.
 */
#include "ScriptedDevice.h"

#include <MessageSync.h>
#include <device/mapi.h>
#include <device/mapitags.h>

#include <PacketCodec.h>

#include <desktop/replstore.h>

#include <qb/text.h>
#include <qb/world.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qb::harness {

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x8004010F);  // MAPI_E_NOT_FOUND

bool WriteDeviceFile(const std::u16string& path, const std::string& bytes) {
    MachineScope onDevice(Device());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // Empty content skips WriteFile, so written stays 0 and equals the size: an empty file is made
    // and counts as success. A short write counts as failure.
    const BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

bool ReadDeviceFile(const std::u16string& path, std::string* bytes) {
    MachineScope onDevice(Device());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Cleared only once the file is open, so a missing file leaves the caller's bytes as they
    // were.
    bytes->clear();
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(h, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes->append(buffer, read);
    CloseHandle(h);
    return true;
}

std::u16string Utf16Of(const std::string& utf8) { return ToUtf16(utf8); }

// Low byte first, whatever the host's byte order, and without a byte-order mark: u"A" (0x0041)
// becomes 41 00.
std::string Utf16Bytes(const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// No length is passed on, so the text ends at its first NUL.
void AppendText(CPacketBuffer* packet, DWORD tag, const std::u16string& text) {
    AppendProperty(packet, tag, text.c_str());
}

void AppendU32(CPacketBuffer* packet, DWORD tag, DWORD value) { AppendProperty(packet, tag, &value); }

void AppendBlock(CPacketBuffer* packet, DWORD tag, const Bytes& bytes) {
    // The blob only points at the caller's bytes, which must stay alive until AppendProperty
    // returns.
    const PACKETBLOB blob = {static_cast<DWORD>(bytes.size()), bytes.data()};
    AppendProperty(packet, tag, &blob);
}

void AppendMarker(CPacketBuffer* packet, DWORD folderTag) {
    BYTE marker[MAIL_MARKER_SIZE];
    MakeSpecialFolderMarker(folderTag, marker);
    AppendBlock(packet, PKT_SPECIAL_FOLDER, Bytes(marker, marker + sizeof marker));
}

// Lays the records end to end, record i starting at i * ATTACH_RECORD_SIZE; with 532 bytes each,
// the third starts at 1064.
Bytes Records(const std::vector<ATTACHRECORD>& records) {
    Bytes bytes(records.size() * ATTACH_RECORD_SIZE);
    for (size_t i = 0; i < records.size(); ++i) WriteAttachRecord(records[i], bytes.data() + i * ATTACH_RECORD_SIZE);
    return bytes;
}

// Copies the bytes out before the packet's buffer is freed; the packet must not be used
// afterwards.
Bytes Finish(CPacketBuffer* packet) {
    Bytes bytes(packet->m_pStart, packet->m_pStart + PacketSize(packet));
    FreePacket(packet);
    return bytes;
}

}  // namespace

ScriptedDevice::ScriptedDevice() = default;

std::u16string ScriptedDevice::TempPath() {
    MachineScope onDevice(Device());
    WCHAR path[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, path);
    return path;
}

bool ScriptedDevice::ReadTempFile(const std::u16string& name, std::string* bytes) {
    return ReadDeviceFile(TempPath() + name, bytes);
}

// The three letters, then the object id with its low byte first: 0x20 gives 45 49 44 20 00 00 00.
// Different object ids so give different identifiers, which lets the open request search both
// lists.
Bytes ScriptedDevice::NewEntryId(DWORD oid) const {
    return {'E', 'I', 'D', static_cast<BYTE>(oid), static_cast<BYTE>(oid >> 8), static_cast<BYTE>(oid >> 16),
            static_cast<BYTE>(oid >> 24)};
}

DWORD ScriptedDevice::AddOutboxMessage(const ScriptedOutboxMessage& message) {
    // Outbox and received messages draw from this one counter, so an object id names an entry in
    // one list at most. It starts above 0, which leaves 0 free to mean that nothing is open.
    const DWORD oid = nextOid_++;
    outbox_.push_back({oid, NewEntryId(oid), message});
    return oid;
}

// The pointer goes into received_ and is good only until an entry is added or erased.
ReceivedMessage* ScriptedDevice::FindReceived(const Bytes& desktopItem) {
    for (ReceivedMessage& m : received_)
        if (m.desktopItem == desktopItem) return &m;
    return nullptr;
}

ReceivedMessage* ScriptedDevice::FindReceivedByOid(DWORD oid) {
    for (ReceivedMessage& m : received_)
        if (m.oid == oid) return &m;
    return nullptr;
}

void ScriptedDevice::RequestContent(const Bytes& desktopItem, DWORD status, const std::vector<bool>& wanted) {
    // An item the device does not have is passed over silently. The change is queued by object id,
    // not by pointer, since the list can change before TakeChanges. The new status stays in the
    // queued change; the message's own status moves only when a close request sets it.
    if (ReceivedMessage* m = FindReceived(desktopItem)) pending_.push_back({m->oid, MAIL_FOLDER_INBOX, status, wanted});
}

void ScriptedDevice::MoveToDeletedItems(const Bytes& desktopItem) {
    // Sends the message's present status with another folder tag. With no wanted flags,
    // ExistingPacket marks its attachments as name only. The stored folderTag is left as it is.
    if (ReceivedMessage* m = FindReceived(desktopItem)) pending_.push_back({m->oid, MAIL_FOLDER_DELETED, m->status, {}});
}

std::vector<UINT> ScriptedDevice::RequestCodes() const {
    std::vector<UINT> codes;
    for (const SyncRequestRecord& r : requests_) codes.push_back(r.code);
    return codes;
}

void ScriptedDevice::Close() {
    open_ = 0;
    // The kept record goes with the open message, so a record set for one message cannot serve a
    // get on the next.
    keptValid_ = false;
}

HRESULT ScriptedDevice::SyncData(SDREQUESTW* request) {
    if (!request) return E_INVALIDARG;
    SyncRequestRecord record;
    record.type = ToUtf8(std::u16string_view(request->szObjType));
    record.fSet = request->fSet;
    record.code = request->uCode;
    // Only a set's data is taken here; the attachment get adds its answer to the record itself.
    if (request->fSet && request->lpData) record.data.assign(request->lpData, request->lpData + request->cbData);
    if (record.type == "Message") {
        record.hr = MessageRequest(request, record);
    } else if (record.type == "Address" && request->uCode == SYNC_ADDR_QUERY_ENABLED && !request->fSet) {
        // The size is given even without a buffer, so the caller can ask for it first and then
        // call again with room.
        request->cbData = 4;
        if (request->lpData) WriteLE32(request->lpData, 1);
        record.hr = S_OK;
    } else {
        record.hr = E_FAIL;  // no handler for the type
    }
    // A get's size question is the bridge's first call: only the answer is recorded.
    if (request->fSet || request->lpData) requests_.push_back(record);
    return record.hr;
}

// A code asked in the wrong direction, like an unknown code, answers S_OK and changes nothing.
HRESULT ScriptedDevice::MessageRequest(SDREQUESTW* request, SyncRequestRecord& record) {
    switch (request->uCode) {
    case SYNC_MSG_OPEN: {
        if (!request->fSet) return S_OK;
        // Comes before the armed failure and the search, so a failed open leaves nothing open. It
        // also drops the kept record: a record has to be set after the open, not before.
        Close();
        if (FAILED(failOpen_)) return failOpen_;
        // Without data the identifier is empty and matches no entry, so the answer is kNotFound.
        const Bytes id(request->lpData, request->lpData ? request->lpData + request->cbData : nullptr);
        for (const Outbox& box : outbox_)
            if (box.entryId == id) open_ = box.oid;
        for (const ReceivedMessage& m : received_)
            if (m.entryId == id) open_ = m.oid;
        return open_ ? S_OK : kNotFound;
    }
    case SYNC_MSG_CLOSE: {
        if (!request->fSet) return S_OK;
        // Stays the answer when nothing is open or fewer than 4 bytes came; the message is closed
        // even then.
        HRESULT hr = E_FAIL;
        if (open_ && request->lpData && request->cbData >= 4) {
            // The status must be stored before Close, which clears the object id both searches
            // need. The open message can be in either list, so both are tried.
            const DWORD status = ReadLE32(request->lpData);
            for (Outbox& box : outbox_)
                if (box.oid == open_) box.message.status = status;
            if (ReceivedMessage* m = FindReceivedByOid(open_)) m->status = status;
            hr = S_OK;
        }
        Close();
        return hr;
    }
    case SYNC_MSG_PUT_CONTENT: {
        if (!request->fSet) return S_OK;
        if (!open_ || !request->lpData || request->cbData < ATTACH_RECORD_SIZE) return E_FAIL;
        ATTACHRECORD r;
        ReadAttachRecord(request->lpData, &r);
        // Records of other kinds are accepted, but their files are neither read nor deleted.
        if (r.dwKind != ATTACH_KIND_CONTENT) return S_OK;
        std::string bytes;
        const std::u16string path = TempPath() + r.szName;
        // If the file is missing, bytes stays empty and an empty content is noted under the
        // number.
        ReadDeviceFile(path, &bytes);
        {
            MachineScope onDevice(Device());
            DeleteFileW(path.c_str());
        }
        // Contents are kept for received messages only; with an Outbox message open the file is
        // still read and deleted.
        if (ReceivedMessage* m = FindReceivedByOid(open_)) m->contents[r.dwNumber] = bytes;
        return S_OK;
    }
    case SYNC_MSG_SET_ATTACHMENT:
        if (!request->fSet) return S_OK;
        // A record that is too short is not kept, and one kept earlier stays in force; the answer
        // is S_OK either way.
        if (request->lpData && request->cbData >= ATTACH_RECORD_SIZE) {
            std::memcpy(kept_, request->lpData, ATTACH_RECORD_SIZE);
            keptValid_ = true;
        }
        return S_OK;
    case SYNC_MSG_GET_ATTACHMENT: {
        if (request->fSet) return S_OK;
        // Set before the checks on the open message and the kept record, so the size question
        // succeeds without them.
        request->cbData = ATTACH_RECORD_SIZE;
        if (!request->lpData) return S_OK;
        if (!open_ || !keptValid_) return E_FAIL;
        ATTACHRECORD r;
        ReadAttachRecord(kept_, &r);
        const ScriptedAttachment* attachment = nullptr;
        // Attachments are served from the Outbox alone. Numbers count from 1: number 2 takes
        // attachments[1], while 0 or a number past the end finds none and answers kNotFound.
        for (const Outbox& box : outbox_)
            if (box.oid == open_ && r.dwNumber >= 1 && r.dwNumber <= box.message.attachments.size())
                attachment = &box.message.attachments[r.dwNumber - 1];
        if (!attachment) return kNotFound;
        const std::u16string path = attachmentPath_ ? attachmentPath_(r) : TempPath() + r.szName;
        WriteDeviceFile(path, attachment->content);
        // Only this copy gets the full path. kept_ holds on to the name it was set with, so the
        // same get can be repeated.
        SetAttachRecordName(&r, path.c_str());
        WriteAttachRecord(r, request->lpData);
        record.data.assign(request->lpData, request->lpData + ATTACH_RECORD_SIZE);
        return S_OK;
    }
    default: return S_OK;
    }
}

Bytes ScriptedDevice::OutboxPacket(const Outbox& box) {
    const ScriptedOutboxMessage& m = box.message;
    // The body file the desktop fetches.
    char name[32];
    // Eight hexadecimal digits, padded with zeros: object id 0x20 gives "00000020.body". The name
    // depends on the id alone, so offering the message again writes over the same file.
    std::snprintf(name, sizeof name, "%.8x.body", static_cast<unsigned>(box.oid));
    const std::u16string bodyPath = TempPath() + ToUtf16(name);
    std::string bodyBytes;
    if (m.html) {
        bodyBytes = "\xEF\xBB\xBF" + m.body;
    } else {
        bodyBytes = Utf16Bytes(Utf16Of(m.body));
        // One UTF-16 NUL unit is two zero bytes.
        if (m.bodyNul) bodyBytes.append(2, '\0');
    }
    const bool bodyWritten = WriteDeviceFile(bodyPath, bodyBytes);

    DWORD flags = 0;
    std::vector<ATTACHRECORD> records;
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        ATTACHRECORD r = {};
        r.dwKind = m.attachments[i].wanted ? ATTACH_KIND_CONTENT : ATTACH_KIND_NAME;
        r.dwSize = static_cast<DWORD>(m.attachments[i].content.size());
        // Numbered from 1, as the attachment get looks them up; 0 stands for the body in a put.
        r.dwNumber = static_cast<DWORD>(i + 1);
        SetAttachRecordName(&r, m.attachments[i].name.c_str());
        records.push_back(r);
    }
    if (!records.empty()) flags |= MSGFLAG_HASATTACH;
    // The HTML bit is added for the packet only; the stored status stays without it.
    const DWORD status = m.status | (m.html ? MSGSTATUS_HTML_BODY : 0);

    CPacketBuffer packet;
    ResetPacket(&packet, 1024);
    AppendMarker(&packet, MAIL_FOLDER_OUTBOX);
    // Placed before the clock is read so that the delivery time is the device's. It is the time of
    // this offer, not of composing, and differs if the message is offered again.
    MachineScope onDevice(Device());
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    AppendProperty(&packet, PR_MESSAGE_DELIVERY_TIME, &now);
    // A sender that already starts with '<' is taken as bracketed and sent as it is; "me" becomes
    // "<me>".
    if (!m.sender.empty()) AppendText(&packet, PR_SENDER_NAME_W, m.sender[0] == u'<' ? m.sender : u"<" + m.sender + u">");
    AppendText(&packet, PR_SUBJECT_W, m.subject);
    // Left out when the body file could not be written, so the packet does not name a file that
    // was never made. This is the full path, where a received message has a bare name.
    if (bodyWritten) AppendText(&packet, PR_BODY_W, bodyPath);
    if (!m.to.empty()) AppendText(&packet, PR_DISPLAY_TO_W, m.to);
    if (!m.cc.empty()) AppendText(&packet, PR_DISPLAY_CC_W, m.cc);
    if (!m.bcc.empty()) AppendText(&packet, PR_DISPLAY_BCC_W, m.bcc);
    if (flags & MSGFLAG_HASATTACH) {
        AppendU32(&packet, PR_ATTACH_NUM, static_cast<DWORD>(records.size()));
        AppendBlock(&packet, PR_ATTACH_DATA_BIN, Records(records));
    }
    AppendU32(&packet, PR_MESSAGE_FLAGS, flags);
    AppendU32(&packet, PR_MSG_STATUS, status);
    AppendBlock(&packet, PR_ENTRYID, box.entryId);
    return Finish(&packet);
}

// Tells only what changed about a message the desktop already has: folder, attachment wishes,
// flags and status, with the entry identifier to find it by. Subject, addresses and body are not
// sent again.
Bytes ScriptedDevice::ExistingPacket(const ReceivedMessage& message, const PendingChange& change) {
    CPacketBuffer packet;
    ResetPacket(&packet, 1024);
    AppendMarker(&packet, change.folderTag);
    DWORD flags = message.flags;
    if (!message.attachments.empty()) {
        // Works on a copy, so the kinds stored with the message stay as the desktop sent them.
        std::vector<ATTACHRECORD> records = message.attachments;
        for (size_t i = 0; i < records.size(); ++i) {
            // A list shorter than the records counts as false for the rest: with two attachments
            // and {true}, the first asks for its content and the second goes by name.
            const bool wanted = i < change.wanted.size() && change.wanted[i];
            records[i].dwKind = wanted ? ATTACH_KIND_CONTENT : ATTACH_KIND_NAME;
            records[i].dwNumber = static_cast<DWORD>(i + 1);
        }
        flags |= MSGFLAG_HASATTACH;
        AppendU32(&packet, PR_ATTACH_NUM, static_cast<DWORD>(records.size()));
        AppendBlock(&packet, PR_ATTACH_DATA_BIN, Records(records));
    }
    AppendU32(&packet, PR_MESSAGE_FLAGS, flags);
    AppendU32(&packet, PR_MSG_STATUS, change.status);
    AppendBlock(&packet, PR_ENTRYID, message.entryId);
    return Finish(&packet);
}

std::vector<DeviceChange> ScriptedDevice::TakeChanges() {
    std::vector<DeviceChange> changes;
    // Outbox messages are offered again at each call until ChangeResult drops them, while a queued
    // change goes out once.
    for (const Outbox& box : outbox_) {
        DeviceChange c;
        c.oid = box.oid;
        c.isNew = true;
        c.packet = OutboxPacket(box);
        changes.push_back(std::move(c));
    }
    for (const PendingChange& p : pending_) {
        const ReceivedMessage* m = FindReceivedByOid(p.oid);
        // The message may have been deleted since the change was queued; the change is then
        // dropped.
        if (!m) continue;
        DeviceChange c;
        c.oid = p.oid;
        c.desktopItem = m->desktopItem;
        c.packet = ExistingPacket(*m, p);
        changes.push_back(std::move(c));
    }
    pending_.clear();
    return changes;
}

void ScriptedDevice::ChangeResult(const DeviceChange& change, HRESULT hr) {
    // Other results, failures included, leave the lists alone.
    if (hr != SYNC_E_ITEM_NOT_KEPT) return;
    // The desktop does not keep it: the device deletes its copy.
    outbox_.erase(std::remove_if(outbox_.begin(), outbox_.end(), [&](const Outbox& b) { return b.oid == change.oid; }),
                  outbox_.end());
    // A new object comes from the Outbox, so the received messages need no search.
    if (!change.isNew)
        received_.erase(std::remove_if(received_.begin(), received_.end(),
                                       [&](const ReceivedMessage& m) { return m.oid == change.oid; }),
                        received_.end());
}

HRESULT ScriptedDevice::DeleteObject(DWORD oid) {
    // Finds received messages only; the object id of an Outbox message answers E_FAIL.
    ReceivedMessage* m = FindReceivedByOid(oid);
    if (!m) return E_FAIL;
    // The item must be copied before the erase, which ends the life of what m points to.
    desktopDeleted_.push_back(m->desktopItem);
    received_.erase(std::remove_if(received_.begin(), received_.end(),
                                   [&](const ReceivedMessage& r) { return r.oid == oid; }),
                    received_.end());
    return S_OK;
}

HRESULT ScriptedDevice::ReceivePacket(const DeviceWrite& write, DWORD* oid) {
    const BYTE* data = write.packet;
    const DWORD size = write.size;
    // Object id 0 means a new message, another one a rewrite. The pointer holds to the end because
    // nothing is added to or erased from received_ before it is last used.
    ReceivedMessage* earlier = write.oid ? FindReceivedByOid(write.oid) : nullptr;
    if (write.oid && !earlier) return E_FAIL;  // no such object on the device
    ReceivedMessage m;
    if (earlier) {
        // A rewrite keeps just the object id and entry identifier. The other fields start afresh,
        // so a property absent from the new packet falls back to its default, and contents put in
        // earlier are gone.
        m.oid = earlier->oid;
        m.entryId = earlier->entryId;
    } else {
        m.oid = nextOid_++;
        m.entryId = NewEntryId(m.oid);
    }
    m.desktopItem = write.desktopItem;
    m.packetSize = size;

    // Count and block are separate properties; they are gathered here and read after the walk, so
    // their order in the packet does not matter.
    DWORD attachNum = 0;
    const void* attachBlock = nullptr;
    for (const auto& [tag, value] : CPacketWalk(data, size)) {
        switch (tag) {
        case PR_MESSAGE_DELIVERY_TIME: m.delivery = PacketReadFileTime(value); break;
        case PR_SUBJECT_W: m.subject = ReadPacketText(value); break;
        case PR_SENDER_EMAIL_ADDRESS_W: m.senderAddress = ReadPacketText(value); break;
        case PR_SENDER_NAME_W: m.senderName = ReadPacketText(value); break;
        case PR_DISPLAY_TO_W: m.to = ReadPacketText(value); break;
        case PR_DISPLAY_CC_W: m.cc = ReadPacketText(value); break;
        case PR_DISPLAY_BCC_W: m.bcc = ReadPacketText(value); break;
        case PR_ATTACH_NUM: attachNum = PacketReadU32(value); break;
        case PR_ATTACH_DATA_BIN: attachBlock = value; break;
        // Both body properties fill bodyFile; if a packet holds both, the later one decides the
        // name and the kind.
        case PR_BODY_HTML_W:
            m.bodyFile = ReadPacketText(value);
            m.htmlBody = true;
            break;
        case PR_BODY_W:
            m.bodyFile = ReadPacketText(value);
            m.htmlBody = false;
            break;
        case PKT_CONTENT_SIZE: m.contentSize = PacketReadU32(value); break;
        case PR_MESSAGE_SIZE: m.messageSize = PacketReadU32(value); break;
        case PKT_SPECIAL_FOLDER:
            // A marker that is too short is ignored and leaves folderTag 0. The folder tag is read
            // at offset 4 of the marker.
            if (PacketBlobSize(value) >= MAIL_MARKER_SIZE) m.folderTag = PacketReadU32(PacketBlobBytes(value) + 4);
            break;
        case PR_MESSAGE_FLAGS: m.flags = PacketReadU32(value); break;
        case PR_MSG_STATUS: m.status = PacketReadU32(value); break;
        default: break;
        }
    }
    if (attachBlock && attachNum)
        ReadAttachRecords(PacketBlobBytes(attachBlock), PacketBlobSize(attachBlock), attachNum, m.attachments);
    // Read at once, so body keeps what the file held on arrival even if the file changes later. A
    // missing file leaves it empty.
    if (!m.bodyFile.empty()) ReadTempFile(m.bodyFile, &m.body);
    // The device keeps the status with the two body bits cleared.
    m.status &= 0x6FFFFFFF;

    *oid = m.oid;
    // A rewrite goes into the old entry's place, so the order of Received() is that of first
    // arrival.
    if (earlier)
        *earlier = std::move(m);
    else
        received_.push_back(std::move(m));
    return S_OK;
}

}  // namespace qb::harness
