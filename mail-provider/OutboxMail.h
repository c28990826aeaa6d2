// COutboxMail: a message composed on the device, sent through the mail
// client (the handler's SetPacket for a new message of the device Outbox),
// in steps: its recipients from the packet's lists, its attachments
// fetched from the device through the sync-data requests, its body file
// copied, then the send. Every local file made for the mail is deleted
// when the object goes.
#pragma once

#include "FileTransfer.h"
#include "MailPacket.h"

#include <desktop/smapi.h>
#include <win/windows.h>

#include <string>
#include <vector>

class CMailFolder;
class CSyncDataRequests;

class COutboxMail {
public:
    // The packet (and the values it points into) stays valid while the
    // object lives.
    COutboxMail(CMailFolder* pFolder, const MAILDEVICEPACKET& packet);
    virtual ~COutboxMail();
    COutboxMail(const COutboxMail&) = delete;
    COutboxMail& operator=(const COutboxMail&) = delete;

    // Every step, then MAPISendMail. A failed send is a failure (E_FAIL),
    // so that the manager keeps the device's Outbox copy and offers it again.
    // A device message the mail client's Sent Items already hold (sent by an
    // earlier session whose answer the device never heard, or offered again
    // by a re-merge) is not sent again: S_OK, as after its send. When Sent
    // Items cannot be looked through, nothing is sent and that failure is
    // the answer.
    HRESULT Send();

    // The conversation a device message is sent in: its device entry
    // identifier (PR_ENTRYID), which names it for its whole life on the
    // device and is never given to another message, in hexadecimal after
    // "Quillbridge device message "; "" when the packet names none.
    static std::string Conversation(const MAILDEVICEPACKET& packet);

private:
    void ReadRecipients();
    // A device without the "Message" type registered gives none.
    void FetchAttachments();
    // The fetch of the packet's record i: the local copy, converted, joins
    // the mail's files.
    void FetchAttachment(CSyncDataRequests& requests, size_t i, size_t cchLocalName);
    void CopyBody();
    HRESULT SendMail(const std::string& conversation);
    // The device's body file, once the mail went (or had gone before).
    void DeleteDeviceBody();

    CMailFolder* m_pFolder;
    const MAILDEVICEPACKET& m_packet;
    IReplNotify* m_pNotify;
    std::string m_temp;  // the desktop's temporary folder, with its backslash; empty when unknown
    std::vector<MAILRECIPIENT> m_recipients;
    std::vector<std::string> m_files;      // the mail's file entries
    std::vector<std::string> m_tempFiles;  // every local file made for the mail
    CMailNameSet m_names;                  // local names given to the attachments
    std::string m_noteText;
    bool m_bodyCopied = false;
};
