// CTestHandler: the memo object handler. A memo travels as a packet of two
// properties: its text (UTF-16) and its stamp.
#pragma once

#include <ObjHandler.h>

class CTestHandler : public CObjHandler {
public:
    CTestHandler();
    ~CTestHandler() override;
    // Handlers alive in this library (tests check that none leaks).
    static LONG LiveCount();

    STDMETHOD(GetPacket)(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) override;
    STDMETHOD(SetPacket)(LPBYTE lpbData, DWORD cbData) override;
    STDMETHOD(DeleteObj)(PREPLSETUP pSetup) override;
};
