// Every store's writes to the disk, through one SQLite file system over the
// host's: it adds a fault check ("WriteToDisk", qb/faults.h) before each
// write and each growth of a file, so that tests can fill the disk at any
// write of a synchronization, in every store of both machines, and SQLite
// meets the full disk where it would meet it on a small file system (a page
// of the write-ahead log, a journal, the database itself) and rolls back
// what it could not write.
#include <qb/faults.h>

#include <sqlite3.h>

#include <cstring>

namespace qb::sql {

namespace {

// One open file: the host file system's own file object follows it.
struct DiskFile {
    sqlite3_file base;
    sqlite3_file* host;
};

sqlite3_vfs* gHost = nullptr;

sqlite3_file* Host(sqlite3_file* file) { return reinterpret_cast<DiskFile*>(file)->host; }

// A full disk refuses what would take room: a write, or a file made longer.
bool DiskFull() {
    DWORD error = 0;
    return ShouldFail("WriteToDisk", &error);
}

int Close(sqlite3_file* f) {
    const int rc = Host(f)->pMethods ? Host(f)->pMethods->xClose(Host(f)) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return Host(f)->pMethods->xRead(Host(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (amount > 0 && DiskFull()) return SQLITE_FULL;
    return Host(f)->pMethods->xWrite(Host(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_int64 now = 0;
    if (Host(f)->pMethods->xFileSize(Host(f), &now) == SQLITE_OK && size > now && DiskFull()) return SQLITE_FULL;
    return Host(f)->pMethods->xTruncate(Host(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Host(f)->pMethods->xSync(Host(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Host(f)->pMethods->xFileSize(Host(f), size); }
int Lock(sqlite3_file* f, int level) { return Host(f)->pMethods->xLock(Host(f), level); }
int Unlock(sqlite3_file* f, int level) { return Host(f)->pMethods->xUnlock(Host(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Host(f)->pMethods->xCheckReservedLock(Host(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) {
    // A size hint makes the file longer.
    if (op == SQLITE_FCNTL_SIZE_HINT && DiskFull()) return SQLITE_FULL;
    return Host(f)->pMethods->xFileControl(Host(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Host(f)->pMethods->xSectorSize(Host(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Host(f)->pMethods->xDeviceCharacteristics(Host(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Host(f)->pMethods->xShmMap(Host(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Host(f)->pMethods->xShmLock(Host(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Host(f)->pMethods->xShmBarrier(Host(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Host(f)->pMethods->xShmUnmap(Host(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return Host(f)->pMethods->xFetch(Host(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) { return Host(f)->pMethods->xUnfetch(Host(f), offset, p); }

// The methods of a file follow the host's version: a host file without
// shared memory (version 1) gets none here either.
const sqlite3_io_methods kMethods[3] = {
    {1, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
     DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {2, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
     DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, nullptr, nullptr},
    {3, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
     DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch},
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* disk = reinterpret_cast<DiskFile*>(file);
    disk->base.pMethods = nullptr;
    disk->host = reinterpret_cast<sqlite3_file*>(disk + 1);
    std::memset(disk->host, 0, static_cast<size_t>(gHost->szOsFile));
    const int rc = gHost->xOpen(gHost, name, disk->host, flags, outFlags);
    if (disk->host->pMethods) {
        const int version = disk->host->pMethods->iVersion;
        disk->base.pMethods = &kMethods[version < 1 ? 0 : version > 3 ? 2 : version - 1];
    }
    return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) { return gHost->xDelete(gHost, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return gHost->xAccess(gHost, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return gHost->xFullPathname(gHost, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return gHost->xDlOpen(gHost, name); }
void DlError(sqlite3_vfs*, int size, char* out) { gHost->xDlError(gHost, size, out); }
void (*DlSym(sqlite3_vfs*, void* library, const char* symbol))(void) { return gHost->xDlSym(gHost, library, symbol); }
void DlClose(sqlite3_vfs*, void* library) { gHost->xDlClose(gHost, library); }
int Randomness(sqlite3_vfs*, int size, char* out) { return gHost->xRandomness(gHost, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return gHost->xSleep(gHost, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return gHost->xCurrentTime(gHost, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) { return gHost->xGetLastError(gHost, size, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    if (gHost->iVersion >= 2 && gHost->xCurrentTimeInt64) return gHost->xCurrentTimeInt64(gHost, out);
    double days = 0;
    const int rc = gHost->xCurrentTime(gHost, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

sqlite3_vfs gDisk;

// Made the default file system once, when the library is loaded, before any
// store opens.
struct Registration {
    Registration() {
        gHost = sqlite3_vfs_find(nullptr);
        if (!gHost) return;
        gDisk.iVersion = 2;
        gDisk.szOsFile = static_cast<int>(sizeof(DiskFile)) + gHost->szOsFile;
        gDisk.mxPathname = gHost->mxPathname;
        gDisk.zName = "qb-disk";
        gDisk.xOpen = Open;
        gDisk.xDelete = Delete;
        gDisk.xAccess = Access;
        gDisk.xFullPathname = FullPathname;
        gDisk.xDlOpen = DlOpen;
        gDisk.xDlError = DlError;
        gDisk.xDlSym = DlSym;
        gDisk.xDlClose = DlClose;
        gDisk.xRandomness = Randomness;
        gDisk.xSleep = Sleep;
        gDisk.xCurrentTime = CurrentTime;
        gDisk.xGetLastError = GetLastError;
        gDisk.xCurrentTimeInt64 = CurrentTimeInt64;
        sqlite3_vfs_register(&gDisk, 1);
    }
};
const Registration gRegistration;

}  // namespace

}  // namespace qb::sql
