// CMessagePacket: one desktop message written into one packet for the
// device (the handler's GetPacket), step by step in the packet's order:
// envelope, recipient lists, attachments, body, sizes and status. The body
// and the chosen attachments are copied into the device's temporary folder
// on the way and the packet carries their names.
//
// Every append is checked. The texts that have no bound of their own (the
// subject, the sender's display name, the three recipient lists) are
// appended only while the properties after them still fit the packet's
// 260,000 bytes; one that does not is left out, as a reader takes a missing
// property, so that a message with a huge recipient list still arrives
// with its attachments, body, flags and status. Every other property has
// its room set aside from the start, so any other failed append (memory)
// fails the whole packet, and the files written on the device for it are
// deleted again.
#pragma once

#include "FileTransfer.h"

#include <PacketCodec.h>

#include <desktop/smapi.h>
#include <win/windows.h>

#include <string>
#include <vector>

class CMailFolder;
class CMailItem;

class CMessagePacket {
public:
    // The packet is built into pPacket (reset by the caller); lpszId is the
    // message id's text, which also names the body file.
    CMessagePacket(CPacketBuffer* pPacket, CMailFolder* pFolder, const CMailItem* pItem, const MapiMessage& message,
                   LPCSTR lpszId);
    // Deletes the device files of a packet that was not finished.
    virtual ~CMessagePacket();
    CMessagePacket(const CMessagePacket&) = delete;
    CMessagePacket& operator=(const CMessagePacket&) = delete;

    // Every step; S_OK, or the failure of the append that could not be made
    // (the packet is then unusable).
    HRESULT Build();

private:
    HRESULT AppendEnvelope();
    HRESULT AppendRecipients();
    HRESULT AppendAttachments();
    HRESULT AppendBody();
    HRESULT AppendSizesAndStatus();
    // The HTML route of the body: false when the message has no HTML body
    // to send (the text route then applies).
    bool SendHtmlBody(HRESULT* phr);

    // A property whose room was set aside: it must fit.
    HRESULT Append(DWORD tag, const void* value);
    // A text of any length: S_FALSE (left out) when it would not leave the
    // room set aside for the properties after it.
    HRESULT AppendUnbounded(DWORD tag, const std::u16string& text);

    CPacketBuffer* m_pPacket;
    CMailFolder* m_pFolder;
    const CMailItem* m_pItem;
    const MapiMessage& m_message;
    LPCSTR m_lpszId;
    IReplNotify* m_pNotify;
    std::u16string m_senderText;  // PR_SENDER_EMAIL_ADDRESS_W
    DWORD m_cRecords;             // attachment records: the file count, at most 64
    UINT m_cbReserved = 0;        // room still set aside for the bounded properties to come
    ULONGLONG m_cbContent = 0;    // PKT_CONTENT_SIZE
    ULONGLONG m_cbSent = 0;       // PR_MESSAGE_SIZE
    DWORD m_dwStatus = 0;
    DWORD m_cAttachSent = 0;
    CMailNameSet m_deviceNames;                 // names given in the device's temporary folder
    std::vector<std::u16string> m_deviceFiles;  // bare names written there for this packet
    bool m_fBuilt = false;
};
