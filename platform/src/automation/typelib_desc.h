// The in-memory form of a type library description, and its text parser.
#pragma once

#include <win/automation.h>

#include <string>
#include <string_view>
#include <vector>

namespace qb::automation {

struct ParamDesc {
    std::u16string name;
    std::u16string type;  // as written: "BSTR", "long", "IDayvexItem*", ...
    VARTYPE vt = VT_EMPTY;  // base type; VT_UNKNOWN/VT_DISPATCH for interface pointers
    bool pointer = false;
    bool in = false;
    bool out = false;
    bool retval = false;
};

struct FuncDesc {
    MEMBERID memid = 0;
    INVOKEKIND kind = INVOKE_FUNC;
    std::u16string name;
    std::u16string help;
    std::vector<ParamDesc> params;
};

struct TypeDesc {
    TYPEKIND kind = TKIND_INTERFACE;
    std::u16string name;
    GUID guid{};
    std::u16string help;
    WORD flags = 0;             // TYPEFLAG_*
    std::u16string base;        // interfaces: the interface it derives from
    std::vector<FuncDesc> funcs;
    std::vector<std::u16string> implemented;  // coclasses: interfaces, the default first
};

struct LibDesc {
    std::u16string name;
    GUID libid{};
    WORD major = 0;
    WORD minor = 0;
    LCID lcid = 0;
    std::u16string help;
    std::vector<std::u16string> imports;
    std::vector<TypeDesc> types;
};

// Parses a description (UTF-8, or UTF-16LE after FF FE). S_OK, or
// TYPE_E_INVDATAREAD with *error naming the line and the fault.
HRESULT ParseTypeLibText(const void* data, size_t size, LibDesc* lib, std::string* error);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" to a GUID, strictly.
bool ParseGuidText(std::u16string_view text, GUID* guid);
std::u16string GuidText(const GUID& guid);

}  // namespace qb::automation
