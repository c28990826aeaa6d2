// Headless icons: the handles the window stand-in makes, and what tests ask
// of them.
#pragma once

#include <win/types.h>

#include <string>

namespace qb {

// Icons are headless: a handle stands for an image named by `source` (for
// example "module.dll#101" for a resource icon). The window stand-in's
// LoadIcon/LoadImage/ExtractIcon make handles with this.
QB_API HICON CreateIconHandle(std::u16string source);
// True while the handle is live (made and not yet destroyed).
QB_API bool IconIsLive(HICON icon);
// What the handle was made from; empty for an unknown handle.
QB_API std::u16string IconSource(HICON icon);
// Number of live icon handles (tests check that an owner destroys its icons).
QB_API size_t LiveIconCount();

}  // namespace qb
