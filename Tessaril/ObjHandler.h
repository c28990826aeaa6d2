// The object handler slots that every type's object handler shares:
// QueryInterface, AddRef, Release, Setup and Reset. The concrete handlers
// (contacts, messages) add GetPacket, SetPacket and DeleteObj.
//
// A write Setup takes the owning type's named mutex and the write Reset
// releases it, so every write of an object runs while the notification
// service is kept away from the type's change database. The handler keeps a
// flag while it holds the mutex: a second write Setup does not take it
// again, and a handler released between a write Setup and its Reset
// releases it in its destructor, so the mutex is never left held. Mutexes
// belong to a thread: Setup, Reset and the last Release must come on the
// same thread (the synchronization manager's replication thread).
#pragma once

#include "ObjTypeHandler.h"
#include "PacketCodec.h"

class CObjHandler : public IReplObjHandler {
public:
    // Holds a reference on the owning type handler.
    explicit CObjHandler(CObjTypeHandler& owner);
    CObjHandler(const CObjHandler&) = delete;
    CObjHandler& operator=(const CObjHandler&) = delete;

    // No interface is offered, IUnknown included: E_NOINTERFACE.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // Keeps the setup (the manager owns it until the matching Reset); a
    // write setup also waits for the type's mutex without time-out.
    STDMETHODIMP Setup(PREPLSETUP pSetup) override;
    // After a read: drops the packet. After a write: releases the mutex.
    STDMETHODIMP Reset(PREPLSETUP pSetup) override;

    bool HoldsWriteLock() const { return m_fWriteLocked; }

protected:
    virtual ~CObjHandler();

    CObjTypeHandler& m_owner;
    LONG m_cRef;
    PREPLSETUP m_pWriteSetup;
    PREPLSETUP m_pReadSetup;
    CPacketBuffer m_packet;

private:
    bool m_fWriteLocked;
};
