// Type library objects of the stand-in (shared by loading, registration and
// the dispatch engine).
#pragma once

#include "typelib_desc.h"

#include <memory>

namespace qb::automation {

HRESULT CreateTypeLib(std::shared_ptr<const LibDesc> lib, ITypeLib** pptlib);
// The description behind an ITypeLib made by this stand-in, or null.
const LibDesc* DescOf(ITypeLib* ptlib);

}  // namespace qb::automation
