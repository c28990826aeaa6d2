// Icon handles: headless, each stands for the image it was made from (see
// qb/icons.h). LoadIcon, LoadImage and ExtractIconEx make them; DestroyIcon
// frees them.
#include <qb/icons.h>
#include <win/base.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Keeps the live icon handles and the source text each was made from, in one table under one
// mutex. A handle is a number that grows by 4 and is not handed out again after DestroyIcon, so a
// stale handle is recognised by its absence from the table.
struct IconTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::u16string> live;
    uintptr_t next = 0x10000;
};

IconTable& Icons() {
    static IconTable* t = new IconTable;
    return *t;
}

}  // namespace

extern "C" {

BOOL DestroyIcon(HICON icon) {
    auto& t = Icons();
    std::lock_guard<std::mutex> lock(t.lock);
    // Erasing doubles as the validity test: a null, unknown or already destroyed handle removes
    // nothing and fails.
    if (t.live.erase(reinterpret_cast<uintptr_t>(icon)) == 0) {
        SetLastError(ERROR_INVALID_CURSOR_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"

namespace qb {

HICON CreateIconHandle(std::u16string source) {
    auto& t = Icons();
    std::lock_guard<std::mutex> lock(t.lock);
    uintptr_t h = t.next;
    t.next += 4;
    t.live.emplace(h, std::move(source));
    return reinterpret_cast<HICON>(h);
}

bool IconIsLive(HICON icon) {
    auto& t = Icons();
    std::lock_guard<std::mutex> lock(t.lock);
    return t.live.count(reinterpret_cast<uintptr_t>(icon)) != 0;
}

// Returns a copy, as the entry may be erased by another thread once the lock is gone. An icon that
// is not live gives an empty string.
std::u16string IconSource(HICON icon) {
    auto& t = Icons();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.live.find(reinterpret_cast<uintptr_t>(icon));
    return it == t.live.end() ? std::u16string() : it->second;
}

size_t LiveIconCount() {
    auto& t = Icons();
    std::lock_guard<std::mutex> lock(t.lock);
    return t.live.size();
}

}  // namespace qb
