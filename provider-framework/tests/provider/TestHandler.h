// CTestHandler: the memo object handler. A memo travels as a packet of two
// properties: its text (UTF-16) and its stamp.
#pragma once

#include <PacketCodec.h>

#include <desktop/replstore.h>

class CTestHandler : public IReplObjHandler {
public:
    CTestHandler();
    virtual ~CTestHandler();
    // Handlers alive in this library (tests check that none leaks).
    static LONG LiveCount();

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
