// The class library's registrar: runs registry scripts (.rgs) to register or
// unregister a COM server.
//
// Script grammar (the class library's):
//
//   script   := root*
//   root     := ROOTKEY '{' key* '}'       ROOTKEY: HKCR HKCU HKLM HKU HKCC and
//                                          their HKEY_... long forms
//   key      := modifier* NAME [ '=' value ] [ '{' (key | val)* '}' ]
//   modifier := NoRemove | ForceRemove | Delete
//   val      := Val NAME '=' value
//   value    := s 'text' | d 'number' | d number | b 'hex digits' | m 'a\0b'
//   NAME     := a bare word or 'quoted text' ('' inside quotes is one quote)
//
// Words, braces and '=' are separated by white space, so a bare
// {XXXXXXXX-...} is a key name.
//
// %NAME% in any word or text is replaced by the replacement added under NAME
// (%% is a single percent sign); an unknown name is an error.
// Registering creates every key and sets its values; ForceRemove first
// deletes the key with everything below it; Delete deletes the key (its body
// is skipped). Unregistering deletes every key without NoRemove with all it
// holds; inside a NoRemove key it goes on with the keys and values listed
// there. A script that does not parse changes nothing and answers
// DISP_E_EXCEPTION.
#pragma once

#include <win/types.h>

#include <string>
#include <utility>
#include <vector>

namespace ATL {

struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

class QB_API CRegObject {
public:
    CRegObject() = default;
    virtual ~CRegObject() = default;
    CRegObject(const CRegObject&) = delete;
    CRegObject& operator=(const CRegObject&) = delete;

    HRESULT FinalConstruct() { return S_OK; }
    HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item);
    HRESULT ClearReplacements();

    // Scripts held as a resource (type "REGISTRY" as a rule) of the module at
    // the given path; the text is UTF-8, or UTF-16LE after FF FE.
    HRESULT ResourceRegister(LPCOLESTR moduleFileName, UINT resourceId, LPCOLESTR type);
    HRESULT ResourceUnregister(LPCOLESTR moduleFileName, UINT resourceId, LPCOLESTR type);
    HRESULT ResourceRegisterSz(LPCOLESTR moduleFileName, LPCOLESTR resourceName, LPCOLESTR type);
    HRESULT ResourceUnregisterSz(LPCOLESTR moduleFileName, LPCOLESTR resourceName, LPCOLESTR type);
    HRESULT StringRegister(LPCOLESTR script);
    HRESULT StringUnregister(LPCOLESTR script);

private:
    HRESULT Run(LPCOLESTR script, bool doRegister);
    HRESULT RunResource(LPCOLESTR moduleFileName, LPCOLESTR name, LPCOLESTR type, bool doRegister);

    std::vector<std::pair<std::u16string, std::u16string>> replacements_;
};

}  // namespace ATL
