// Holder of the Pocket Outlook application object.
#pragma once

#include <device/poom.h>

class CPoomAppHolder {
public:
    CPoomAppHolder() : m_pApp(nullptr) {}
    // Releases the object without logging off.
    virtual ~CPoomAppHolder();
    CPoomAppHolder(const CPoomAppHolder&) = delete;
    CPoomAppHolder& operator=(const CPoomAppHolder&) = delete;

    // When an object is held: Logoff, then release it.
    void Logoff();

    IPOutlookApp2* m_pApp;
};
