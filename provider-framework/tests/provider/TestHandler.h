// CTestHandler: the memo object handler. A memo travels as a packet of two
// properties: its text (UTF-16) and its stamp.
#pragma once

#include <PacketCodec.h>

#include <desktop/replstore.h>

class CTestHandler : public IReplObjHandler {
public:
    CTestHandler() = default;
    virtual ~CTestHandler() = default;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(Setup)(PREPLSETUP pSetup) override;
    STDMETHOD(Reset)(PREPLSETUP pSetup) override;
    STDMETHOD(GetPacket)(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) override;
    STDMETHOD(SetPacket)(LPBYTE lpbData, DWORD cbData) override;
    STDMETHOD(DeleteObj)(PREPLSETUP pSetup) override;

private:
    LONG volatile m_cRef = 1;
    PREPLSETUP m_pReadSetup = nullptr;
    PREPLSETUP m_pWriteSetup = nullptr;
    CPacketBuffer m_packet;
};
