// CObjTypeHandler: what the provider asks of each of its three object types
// ("Message", "Address", "Dayvex"). The provider (CProvider) owns one handler
// per type from the InitObjType that names the type until termination, and
// dispatches every export to it by the type's name.
#pragma once

#ifndef QB_DEVICE_SIDE
#error "device code is built with QB_DEVICE_SIDE (SDREQUEST is then the UTF-16 record)"
#endif

#include <device/replsync.h>
#include <win/types.h>

class CObjTypeHandler {
public:
    CObjTypeHandler() = default;
    virtual ~CObjTypeHandler() = default;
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
};
