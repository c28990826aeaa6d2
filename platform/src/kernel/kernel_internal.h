// Shared pieces of the kernel stand-in: last error helpers, thread records,
// the per-machine object namespace and name conversions.
#pragma once

#include <qb/handles.h>
#include <qb/world.h>
#include <win/kernel.h>
#include <win/types.h>

#include <qb/faults.h>
#include <win/base.h>

#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qb::kernel {

// Sets the last error and answers FALSE, the usual failure shape.
inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}
template <class T>
T FailWith(DWORD error, T value) {
    SetLastError(error);
    return value;
}

// ---- Threads -------------------------------------------------------------------
class ThreadObject;

// The calling thread's id (assigned on first use; threads made by
// CreateThread carry the id their handle reports).
DWORD CurrentThreadId();
// The thread object of the calling thread, made on first use for threads
// the platform did not create.
std::shared_ptr<ThreadObject> CurrentThreadObject();
// Called with the dispatcher lock held when the calling thread (id) acquired
// a mutex, so that its end abandons it.
class MutexObject;
void NoteOwnedMutex(DWORD threadId, const std::shared_ptr<MutexObject>& mutex);

// ---- Named objects -------------------------------------------------------------
// The object namespace of one machine. Entries are weak: a name disappears
// with the last handle of its object.
class NamedObjects : public qb::MachineState {
public:
    explicit NamedObjects(qb::Machine&) {}
    // The live object of that name, or null.
    std::shared_ptr<KernelObject> Find(const std::u16string& name);
    void Add(const std::u16string& name, const std::shared_ptr<KernelObject>& object);
    std::mutex& Lock() { return lock_; }

private:
    std::mutex lock_;
    std::unordered_map<std::u16string, std::weak_ptr<KernelObject>> names_;
};
// "Global\x" and "Local\x" name "x".
std::u16string NormalizeObjectName(std::u16string_view name);

// Opens or creates a named object of kind T: answers a new handle, sets the
// last error to ERROR_ALREADY_EXISTS or 0, or fails (NULL) with
// ERROR_INVALID_HANDLE when the name belongs to another kind. make() builds
// a new object. name NULL makes an unnamed object.
template <class T, class Make>
HANDLE CreateNamed(const WCHAR* name, Make make) {
    if (!name || !*name) {
        std::shared_ptr<T> obj = make();
        if (!obj) return nullptr;
        HANDLE h = MakeHandle(obj);
        SetLastError(0);
        return h;
    }
    auto& ns = qb::Current().State<NamedObjects>();
    std::u16string key = NormalizeObjectName(std::u16string_view(name));
    std::shared_ptr<KernelObject> existing;
    std::shared_ptr<T> created;
    {
        std::lock_guard<std::mutex> lock(ns.Lock());
        existing = ns.Find(key);
        if (!existing) {
            created = make();
            if (!created) return nullptr;
            ns.Add(key, created);
        }
    }
    if (existing) {
        auto same = std::dynamic_pointer_cast<T>(existing);
        if (!same) return FailWith<HANDLE>(ERROR_INVALID_HANDLE, nullptr);
        HANDLE h = MakeHandle(same);
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    HANDLE h = MakeHandle(created);
    SetLastError(0);
    return h;
}

template <class T>
HANDLE OpenNamed(const WCHAR* name) {
    if (!name || !*name) return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    auto& ns = qb::Current().State<NamedObjects>();
    std::shared_ptr<KernelObject> existing;
    {
        std::lock_guard<std::mutex> lock(ns.Lock());
        existing = ns.Find(NormalizeObjectName(std::u16string_view(name)));
    }
    if (!existing) return FailWith<HANDLE>(ERROR_FILE_NOT_FOUND, nullptr);
    auto same = std::dynamic_pointer_cast<T>(existing);
    if (!same) return FailWith<HANDLE>(ERROR_INVALID_HANDLE, nullptr);
    SetLastError(0);
    return MakeHandle(same);
}

// ---- Text ----------------------------------------------------------------------
// Converts between the machine's ANSI code page and UTF-16 (NULL gives "").
std::u16string AnsiToWide(const char* text);
std::string WideToAnsi(std::u16string_view text);

// The kernel calls' entry check (qb/faults.h), for the files that use this
// namespace.
using qb::Injected;

}  // namespace qb::kernel
