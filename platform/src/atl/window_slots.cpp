// Per-thread state of the class-library window layer, kept here rather than
// in the header so that the modules using the layer own no thread-local
// storage of their own.
#include <atl/window.h>

namespace ATL::detail {

void*& AtlCreatingObjectSlot() {
    thread_local void* creating = nullptr;
    return creating;
}

}  // namespace ATL::detail
