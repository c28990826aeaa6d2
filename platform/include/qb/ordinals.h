// How a module's exports are found by ordinal on this platform. A shared
// object has names only, so a module whose callers may ask for an export by
// its ordinal (GetProcAddress with MAKEINTRESOURCEA(n)) defines one function,
//
//     QB_EXPORT const qb::OrdinalTable* QbModuleOrdinals();
//
// (QB_DEFINE_ORDINALS below writes it): the table of its ordinals and the
// names of the exports they stand for. GetProcAddress by ordinal reads it.
#pragma once

#include <win/types.h>

namespace qb {

struct ExportOrdinal {
    WORD ordinal;
    const char* name;  // an export of the same module
};

struct OrdinalTable {
    const ExportOrdinal* entries;
    UINT count;
};

}  // namespace qb

#define QB_DEFINE_ORDINALS(ordinalsArray)                                                                     \
    QB_EXPORT const qb::OrdinalTable* QbModuleOrdinals() {                                                    \
        static const qb::OrdinalTable table = {ordinalsArray,                                                 \
                                               static_cast<UINT>(sizeof(ordinalsArray) / sizeof((ordinalsArray)[0]))}; \
        return &table;                                                                                        \
    }
