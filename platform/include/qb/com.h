// The stand-in's own class table, which CoCreateInstance asks first.
#pragma once

#include <win/com.h>

namespace qb {

// A class served by the stand-in itself (an XML DOM, a test converter, ...):
// CoCreateInstance asks these factories before it reads the registry.
using ClassFactoryFn = HRESULT (*)(REFIID riid, void** ppv);
QB_API void RegisterInprocClass(REFCLSID clsid, ClassFactoryFn create);
QB_API void UnregisterInprocClass(REFCLSID clsid);

}  // namespace qb
