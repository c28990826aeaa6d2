// The scripted device: a device side of "Message" sessions for the mail
// provider's own tests, scripted where the device sync agent (DeviceAgent.h)
// runs the real device provider. It keeps a small device message store in memory
// (an Outbox of messages composed on the device, and the messages the
// desktop sent), builds the packets the device sends with the packet codec,
// reads the packets the desktop sends, and answers the sync-data requests as
// the device provider does:
//
//   1 open     closes what was open, opens the message by its entry
//              identifier (MAPI_E_NOT_FOUND when there is none, or the
//              answer FailOpen armed), and holds it until 2
//   2 close    sets the open message's status; E_FAIL with none open
//   3 put      takes the named file of the device's temporary folder into
//              the open message (number 0: the body) and deletes the file
//   4 set      keeps a copy of the attachment record
//   5 get      cbData := 532; with room: writes the kept record's attachment
//              content into the temporary folder and answers the record
//              with the file's full path as its name
// "Address" 5 answers a 32-bit 1 (enabled). Every request is recorded.
//
// Files the desktop writes into the temporary folder stay there (they are
// what the tests look at); the device's own body files are named
// "%.8x.body" after the message's object id.
#pragma once

#include "DeviceSide.h"

#include <win/windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qb::harness {

struct ScriptedAttachment {
    std::u16string name;
    std::string content;
    bool wanted = false;  // the device user wants its content (kind 82)
};

// A message composed on the device, waiting in its Outbox.
struct ScriptedOutboxMessage {
    std::u16string subject;
    std::u16string sender;  // the account's address; sent as "<address>"
    std::u16string to, cc, bcc;
    std::string body;       // UTF-8
    bool html = false;      // HTML: the body file is UTF-8 with its byte-order mark; else UTF-16 text
    bool bodyNul = false;   // the UTF-16 text body file ends in a NUL unit
    std::vector<ScriptedAttachment> attachments;
    DWORD status = 0;       // PR_MSG_STATUS as the device holds it (0x80000000 added for HTML)
};

// A message the desktop sent, as the device read its packet.
struct ReceivedMessage {
    Bytes desktopItem;
    DWORD oid = 0;
    Bytes entryId;
    FILETIME delivery = {0, 0};
    std::u16string subject, senderAddress, senderName, to, cc, bcc;
    std::u16string bodyFile;  // bare name in the temporary folder, empty when none
    bool htmlBody = false;
    DWORD contentSize = 0, messageSize = 0, flags = 0, status = 0, folderTag = 0;
    std::vector<ATTACHRECORD> attachments;
    std::string body;                       // the body file's bytes when the packet arrived
    std::map<DWORD, std::string> contents;  // what code 3 put in: 0 the body, n attachment n
    DWORD packetSize = 0;
};

struct SyncRequestRecord {
    std::string type;
    BOOL fSet = FALSE;
    UINT code = 0;
    Bytes data;  // the request's data (sets) or the answer (gets)
    HRESULT hr = S_OK;
};

class ScriptedDevice : public DeviceSide {
public:
    ScriptedDevice();

    // A message the device user composed: offered as a new object until the
    // desktop answers SYNC_E_ITEM_NOT_KEPT. Answers its object id.
    DWORD AddOutboxMessage(const ScriptedOutboxMessage& message);
    // The device user asks for more of a message the desktop sent (status
    // bits 0x1000 whole message, 0x200000 attachments); wanted records get
    // kind 82.
    void RequestContent(const Bytes& desktopItem, DWORD status, const std::vector<bool>& wanted = {});
    // The device user moves a message the desktop sent to Deleted Items.
    void MoveToDeletedItems(const Bytes& desktopItem);
    // Request 1 answers hr from now on (S_OK: open as usual).
    void FailOpen(HRESULT hr) { failOpen_ = hr; }
    // Where request 5 writes an attachment's content (a device path); by
    // default the temporary folder and the kept record's name.
    void SetAttachmentPath(std::function<std::u16string(const ATTACHRECORD&)> path) { attachmentPath_ = std::move(path); }

    const std::vector<SyncRequestRecord>& Requests() const { return requests_; }
    std::vector<UINT> RequestCodes() const;
    void ClearRequests() { requests_.clear(); }
    const std::vector<ReceivedMessage>& Received() const { return received_; }
    size_t OutboxCount() const { return outbox_.size(); }
    // Whether the message the open request named is still held (an open
    // without its close).
    bool MessageOpen() const { return open_ != 0; }
    std::vector<Bytes> DesktopDeletions() const { return desktopDeleted_; }

    // DeviceSide
    HRESULT SyncData(SDREQUESTW* request) override;
    HRESULT ReceivePacket(const DeviceWrite& write, DWORD* oid) override;
    std::vector<DeviceChange> TakeChanges() override;
    void ChangeResult(const DeviceChange& change, HRESULT hr) override;
    HRESULT DeleteObject(DWORD oid) override;

    // The device's temporary folder (its Windows path) and a file's bytes
    // there; false when missing.
    static std::u16string TempPath();
    static bool ReadTempFile(const std::u16string& name, std::string* bytes);

private:
    struct Outbox {
        DWORD oid;
        Bytes entryId;
        ScriptedOutboxMessage message;
    };
    struct PendingChange {
        DWORD oid;
        DWORD folderTag;
        DWORD status;
        std::vector<bool> wanted;
    };

    HRESULT MessageRequest(SDREQUESTW* request, SyncRequestRecord& record);
    Bytes OutboxPacket(const Outbox& box);
    Bytes ExistingPacket(const ReceivedMessage& message, const PendingChange& change);
    ReceivedMessage* FindReceived(const Bytes& desktopItem);
    ReceivedMessage* FindReceivedByOid(DWORD oid);
    Bytes NewEntryId(DWORD oid) const;
    void Close();

    DWORD nextOid_ = 0x20;
    std::vector<Outbox> outbox_;
    std::vector<ReceivedMessage> received_;
    std::vector<PendingChange> pending_;
    std::vector<Bytes> desktopDeleted_;
    std::vector<SyncRequestRecord> requests_;
    HRESULT failOpen_ = S_OK;
    std::function<std::u16string(const ATTACHRECORD&)> attachmentPath_;
    DWORD open_ = 0;  // oid of the open message
    bool keptValid_ = false;
    BYTE kept_[ATTACH_RECORD_SIZE] = {};
};

}  // namespace qb::harness
