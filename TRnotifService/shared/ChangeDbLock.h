// Holding one of the named mutexes that guard the change databases.
//
// A wait that answers WAIT_ABANDONED owns the mutex (its previous owner
// ended while holding it): the holder does its work and releases it like
// after a normal wait. Only a failed wait leaves the mutex unowned.
#pragma once

#include <win/kernel.h>

constexpr bool MutexWaitOwns(DWORD waitResult) {
    return waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED;
}

class CChangeDbLock {
public:
    // Waits without time-out; a null handle is never owned.
    explicit CChangeDbLock(HANDLE mutex)
        : m_hMutex(mutex), m_fOwned(mutex && MutexWaitOwns(WaitForSingleObject(mutex, INFINITE))) {}
    virtual ~CChangeDbLock() { Unlock(); }
    CChangeDbLock(const CChangeDbLock&) = delete;
    CChangeDbLock& operator=(const CChangeDbLock&) = delete;

    bool Owned() const { return m_fOwned; }
    void Unlock() {
        if (m_fOwned) ReleaseMutex(m_hMutex);
        m_fOwned = false;
    }

private:
    HANDLE m_hMutex;
    bool m_fOwned;
};
