// CObjTypeHandler: what the provider asks of each of its three object types
// ("Message", "Address", "Dayvex"). The provider (CProvider) owns one handler
// per type from the InitObjType that names the type until termination, and
// dispatches every export to it by the type's name.
//
// A type handler is reference counted: the provider holds one reference and
// every object handler made by Init holds another, so an object handler that
// the synchronization manager still holds after termination (or after a
// second InitObjType for the same type replaced its type handler) never
// points at a destroyed type handler.
//
// Each type handler holds the named mutex that guards its change database
// (created without initial ownership) and the partner bit of the last Init.
// Mutexes belong to a thread: every wait and release on them happens on the
// thread that calls the provider (the manager's replication thread), and the
// synchronization manager releases its object handlers on that same thread.
#pragma once

#ifndef QB_DEVICE_SIDE
#error "device code is built with QB_DEVICE_SIDE (SDREQUEST is then the UTF-16 record)"
#endif

#include <device/replsync.h>
#include <win/types.h>

class CProvider;

class CObjTypeHandler {
public:
    // Creates (or opens) the named mutex of the type's change database.
    CObjTypeHandler(CProvider& provider, LPCWSTR mutexName);
    CObjTypeHandler(const CObjTypeHandler&) = delete;
    CObjTypeHandler& operator=(const CObjTypeHandler&) = delete;

    // Creates the type's object handler and hands it out (the caller owns
    // the reference); keeps the partner bit.
    virtual BOOL Init(IReplObjHandler** ppObjHandler, UINT uPartnerBit) = 0;
    // One sync-data request of this type.
    virtual HRESULT DataRequest(SDREQUEST* pRequest) = 0;
    virtual BOOL GetObjTypeInfo(OBJTYPEINFO* pInfo) = 0;
    virtual BOOL ObjectNotify(OBJNOTIFY* pNotify) = 0;
    virtual HRESULT FindObjects(FINDOBJINFO* pInfo) = 0;

    LONG AddRef();
    LONG Release();

    CProvider& Provider() const { return m_provider; }
    UINT PartnerBit() const { return m_uPartnerBit; }
    // 0 when the mutex could not be created.
    HANDLE Mutex() const { return m_hMutex; }

protected:
    // Only Release destroys a type handler.
    virtual ~CObjTypeHandler();

    CProvider& m_provider;
    UINT m_uPartnerBit;
    HANDLE m_hMutex;

private:
    LONG m_cRef;
};
