// The process-wide handle table, CloseHandle and DuplicateHandle.
#include "kernel/sync_objects.h"

#include <mutex>
#include <unordered_map>

namespace qb {

KernelObject::~KernelObject() = default;

namespace kernel {
namespace {

// Pseudo handles of the current process and thread.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

struct HandleTable {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> slots;
    // Handle values grow by four, like the platform's, and are never reused.
    ULONG_PTR next = 0x100;
};

// Never destroyed: thread-local destructors and late CloseHandle calls at
// exit may still reach it.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// The process object behind duplicated process handles; never signalled,
// since the process outlives every waiter.
class ProcessObject : public WaitableObject {
public:
    const char* KindName() const override { return "process"; }
    bool IsSignaledFor(DWORD) const override { return false; }
    bool Acquire(DWORD) override { return false; }
};

}  // namespace

HANDLE MakeHandle(std::shared_ptr<KernelObject> object) {
    if (!object) return nullptr;
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    ULONG_PTR value = t.next;
    t.next += 4;
    t.slots.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.slots.find(reinterpret_cast<ULONG_PTR>(h));
    return it == t.slots.end() ? nullptr : it->second;
}

bool CloseHandleIf(HANDLE h, bool (*accept)(const KernelObject&)) {
    std::shared_ptr<KernelObject> released;  // dropped after the table lock
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.slots.find(reinterpret_cast<ULONG_PTR>(h));
    if (it == t.slots.end() || (accept && !accept(*it->second))) return false;
    released = std::move(it->second);
    t.slots.erase(it);
    return true;
}

size_t HandleCount() {
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.lock);
    return t.slots.size();
}

}  // namespace kernel
}  // namespace qb

using namespace qb::kernel;

extern "C" {

QB_API BOOL CloseHandle(HANDLE h) {
    if (Injected("CloseHandle")) return FALSE;
    if (h == kCurrentProcess || h == kCurrentThread) return TRUE;
    if (!CloseHandleIf(h, nullptr)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

QB_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                            DWORD, BOOL, DWORD options) {
    if (Injected("DuplicateHandle")) return FALSE;
    // Only this process exists for handles: both process handles must name it.
    auto isThisProcess = [](HANDLE p) {
        return p == kCurrentProcess || Lookup<ProcessObject>(p) != nullptr;
    };
    if (!isThisProcess(sourceProcess)) return Fail(ERROR_INVALID_HANDLE);
    std::shared_ptr<qb::KernelObject> object;
    if (source == kCurrentProcess)
        object = std::make_shared<ProcessObject>();
    else if (source == kCurrentThread)
        object = CurrentThreadObject();
    else
        object = LookupHandle(source);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
    if (!isThisProcess(targetProcess)) return Fail(ERROR_INVALID_HANDLE);
    if (!target) return Fail(ERROR_INVALID_PARAMETER);
    *target = MakeHandle(std::move(object));
    return TRUE;
}

QB_API HANDLE GetCurrentProcess() { return kCurrentProcess; }
QB_API HANDLE GetCurrentThread() { return kCurrentThread; }

}  // extern "C"
