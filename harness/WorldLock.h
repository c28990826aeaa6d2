// One synchronization per world at a time. Two syncs of one world running
// side by side each read what the other was half way through writing and
// both "correct" it: messages arrive twice, contacts are lost, appointments
// deleted on both sides. Whatever changes a world (making it, seeding it,
// synchronizing it) holds the world's lock for the whole time; reading a
// world shares the lock, so that it never sees a sync half done.
//
// The lock is an advisory lock (flock) on the world folder itself: no file
// is added to the world, a world whose folder is read-only can still be
// locked for reading, and the lock goes with the process that held it, a
// killed one included. A second command waits for the first to end rather
// than failing: what it was asked to do is still wanted once the first is
// done (a second sync then finds only what changed meanwhile).
#pragma once

#include <win/types.h>

#include <functional>
#include <string>

namespace qb::harness {

enum class WorldAccess {
    Change,  // exclusive: make, seed, synchronize
    Read,    // shared: show
};

// Told once, before the wait, when another process holds the world.
using WaitNotice = std::function<void(const std::string& sentence)>;

class WorldLock {
public:
    WorldLock() = default;
    ~WorldLock();
    WorldLock(WorldLock&& other) noexcept;
    WorldLock& operator=(WorldLock&& other) noexcept;
    WorldLock(const WorldLock&) = delete;
    WorldLock& operator=(const WorldLock&) = delete;

    // Takes the lock of the world folder `folder` (which must exist),
    // waiting while another process holds it in a way that excludes
    // `access`. A world this process holds already is refused
    // (HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) rather than waited for, which would
    // never end. Failures come with a sentence in *error.
    HRESULT Acquire(const std::string& folder, WorldAccess access, const WaitNotice& waiting, std::string* error);
    // Gives the lock up (nothing when none is held).
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    unsigned long long device_ = 0, inode_ = 0;
};

}  // namespace qb::harness
