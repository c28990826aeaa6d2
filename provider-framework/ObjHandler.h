// CObjHandler: what every provider's object handler shares: its reference
// count (interlocked), its one interface (IUnknown is all it answers besides
// being handed out as IReplObjHandler), the setups the manager passes to
// Setup, and the packet GetPacket hands out, kept until the read Reset or
// the handler's end. A provider's handler derives from it and writes
// GetPacket, SetPacket and DeleteObj.
#pragma once

#include "PacketCodec.h"

#include <desktop/replstore.h>
#include <win/windows.h>

class CObjHandler : public IReplObjHandler {
public:
    CObjHandler() = default;
    virtual ~CObjHandler();
    CObjHandler(const CObjHandler&) = delete;
    CObjHandler& operator=(const CObjHandler&) = delete;

    // IUnknown: only IID_IUnknown is answered.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    // Keeps the setup as the read setup (fRead) or the write setup; S_OK.
    STDMETHOD(Setup)(PREPLSETUP pSetup) override;
    // Read: frees the packet. Write: forgets the write setup. S_OK.
    STDMETHOD(Reset)(PREPLSETUP pSetup) override;

protected:
    PREPLSETUP m_pWriteSetup = nullptr;  // the manager's, valid from Setup to Reset
    PREPLSETUP m_pReadSetup = nullptr;
    CPacketBuffer m_Packet;              // the packet GetPacket hands out

private:
    LONG volatile m_cRef = 1;
};
