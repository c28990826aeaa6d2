// CMailHandler: the object handler of the object type "Message". The manager
// reads a desktop message as one property packet (GetPacket) and hands the
// device's packets back (SetPacket, DeleteObj).
//
// Calling order, as the manager drives it: Setup (read), GetPacket once per
// object, Reset (read); or Setup (write), SetPacket, Reset (write); DeleteObj
// between its own Setup and Reset. Every object is one packet.
//
// One handler exists per mail folder: CMailFolder::Open creates it (count 1)
// and the manager takes that reference over through GetFolderInfo.
#pragma once

#include "PacketCodec.h"

#include <desktop/replstore.h>
#include <win/windows.h>

class CMailFolder;
class CMailItem;

class CMailHandler : public IReplObjHandler {
public:
    CMailHandler();
    virtual ~CMailHandler();
    CMailHandler(const CMailHandler&) = delete;
    CMailHandler& operator=(const CMailHandler&) = delete;

    // IUnknown: only IID_IUnknown is answered.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    // IReplObjHandler
    // Keeps the setup as the read setup (fRead) or the write setup; S_OK.
    STDMETHOD(Setup)(PREPLSETUP pSetup) override;
    // Read: frees the packet. Write: a message the device put into Deleted
    // Items is reported deleted to the manager. Always S_OK.
    STDMETHOD(Reset)(PREPLSETUP pSetup) override;
    // One message into one packet (CMessagePacket): RWRN_LAST_PACKET;
    // SYNC_E_PACKET_FAILED when the message cannot be read or the packet
    // cannot be built; E_UNEXPECTED without a current item. The packet stays
    // the handler's until the next GetPacket or the read Reset.
    STDMETHOD(GetPacket)(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) override;
    // One device packet: 0 for an existing message the desktop keeps (the
    // item goes into the write setup's hItem); SYNC_E_ITEM_NOT_KEPT for a
    // sent Outbox message, a new message in the device Inbox and a message in
    // Deleted Items; SYNC_E_KIND_REFUSED for a new message in any other
    // folder; a failure when an Outbox message could not be sent (the manager
    // keeps the device object and offers it again next time).
    STDMETHOD(SetPacket)(LPBYTE lpbData, DWORD cbData) override;
    // Deletes the desktop message of the setup's item (Simple MAPI moves it
    // to Deleted Items): S_OK when it was deleted, already lies in Deleted
    // Items (a deletion done before) or is already gone, else the failure.
    STDMETHOD(DeleteObj)(PREPLSETUP pSetup) override;

private:
    LONG volatile m_cRef = 1;
    PREPLSETUP m_pWriteSetup = nullptr;  // the manager's, valid from Setup to Reset
    PREPLSETUP m_pReadSetup = nullptr;
    CPacketBuffer m_Packet;              // the packet GetPacket hands out
};
