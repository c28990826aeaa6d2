// File mappings and their views, over mmap.
#include "kernel/files_internal.h"

#include <cerrno>
#include <map>
#include <sys/mman.h>
#include <unistd.h>

using namespace qb::kernel;

namespace {

// Presents files and anonymous shared memory as mapping objects, and maps parts of them into the
// address space with mmap. Creation checks protection and size, settles the backing descriptor and
// puts the object behind a handle, shared by name if one is given. Mapping a view records its base
// address in a process-wide table, which unmapping and flushing need because they receive nothing
// but an address. Each view holds a reference to its mapping, so the handle may be closed while
// views are still in use.
constexpr ULONGLONG kGranularity = 65536;  // the platform's allocation granularity

// Backed either by a file object or by its own memory descriptor. While it lives it is counted
// against the file's identity; the constructor's +1 and the destructor's -1 must stay paired.
class MappingObject : public qb::KernelObject {
public:
    // file null: shared memory in memfd.
    MappingObject(std::shared_ptr<FileObject> file, int memfd, ULONGLONG size, DWORD protect)
        : file_(std::move(file)), memfd_(memfd), size_(size), protect_(protect) {
        if (file_) {
            std::lock_guard<std::mutex> lock(OpenFilesLock());
            AddMappingLocked(file_->Identity(), 1);
        }
    }
    // Runs once the last handle and the last view are gone, so the file counts as mapped until
    // then. The lock's scope ends before the file reference is dropped, which happens after this
    // body.
    ~MappingObject() override {
        if (file_) {
            std::lock_guard<std::mutex> lock(OpenFilesLock());
            AddMappingLocked(file_->Identity(), -1);
        }
        if (memfd_ >= 0) close(memfd_);
    }
    const char* KindName() const override { return "file mapping"; }
    // The descriptor stays owned by the file object or by this mapping; callers must not close it.
    int Fd() const { return file_ ? file_->Fd() : memfd_; }
    ULONGLONG Size() const { return size_; }
    DWORD Protect() const { return protect_; }

private:
    std::shared_ptr<FileObject> file_;
    int memfd_;
    ULONGLONG size_;
    DWORD protect_;
};

struct View {
    // Kept because munmap needs the length and the unmap call supplies only the address.
    size_t length;
    std::shared_ptr<MappingObject> mapping;  // a view keeps its mapping alive
};

// Allocated once and never destroyed, so calls made late during exit still find it; the table
// below is handled the same way.
std::mutex& ViewsLock() {
    static auto* m = new std::mutex;
    return *m;
}
// Keyed by base address and used under ViewsLock. The ordering matters: flushing looks up the view
// that contains an inner address.
std::map<uintptr_t, View>& Views() {
    static auto* v = new std::map<uintptr_t, View>;
    return *v;
}

// Returns null with the last error set, which CreateNamed passes on unchanged. For a named mapping
// it runs with the namespace lock held.
std::shared_ptr<MappingObject> MakeMapping(HANDLE file, DWORD protect, ULONGLONG size) {
    // Keeps the page protection and drops the section flags above it, so PAGE_READWRITE combined
    // with SEC_COMMIT is accepted. Executable protections fail the test below.
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY)
        return FailWith<std::shared_ptr<MappingObject>>(ERROR_INVALID_PARAMETER, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Shared memory has no file length to fall back on, so the size must be given.
        if (size == 0) return FailWith<std::shared_ptr<MappingObject>>(ERROR_INVALID_PARAMETER, nullptr);
        int fd = memfd_create("qb-mapping", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            // Saved first, because close may overwrite errno.
            int e = errno;
            if (fd >= 0) close(fd);
            return FailWith<std::shared_ptr<MappingObject>>(ErrorFromErrno(e), nullptr);
        }
        return std::make_shared<MappingObject>(nullptr, fd, size, page);
    }
    auto f = Lookup<FileObject>(file);
    if (!f) return FailWith<std::shared_ptr<MappingObject>>(ERROR_INVALID_HANDLE, nullptr);
    // Reading is required for all three protections since every view is readable. PAGE_WRITECOPY
    // does not need write access, as its changes stay out of the file.
    if (!f->CanRead() || (page == PAGE_READWRITE && !f->CanWrite()) || f->IsDirectory())
        return FailWith<std::shared_ptr<MappingObject>>(ERROR_ACCESS_DENIED, nullptr);
    struct stat st;
    if (fstat(f->Fd(), &st) != 0) return FailWith<std::shared_ptr<MappingObject>>(ErrorFromErrno(errno), nullptr);
    ULONGLONG fileSize = static_cast<ULONGLONG>(st.st_size);
    if (size == 0) {
        if (fileSize == 0) return FailWith<std::shared_ptr<MappingObject>>(ERROR_FILE_INVALID, nullptr);
        size = fileSize;
    } else if (size > fileSize) {
        // Only a writable mapping may grow its file.
        if (page != PAGE_READWRITE) return FailWith<std::shared_ptr<MappingObject>>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        // The last write time is read before the file grows, because MarkWritten needs the earlier
        // value. Growing a 100-byte file to 4096 fills the new part with zeros.
        std::lock_guard<std::mutex> lock(f->Lock());
        ULONGLONG before = LastWriteOf(f->Fd());
        if (ftruncate(f->Fd(), static_cast<off_t>(size)) != 0)
            return FailWith<std::shared_ptr<MappingObject>>(ErrorFromErrno(errno), nullptr);
        MarkWritten(f->Fd(), before);
    }
    return std::make_shared<MappingObject>(f, -1, size, page);
}

template <class Char>
HANDLE CreateMapping(HANDLE file, DWORD protect, DWORD high, DWORD low, const Char* name) {
    if (Injected("CreateFileMapping")) return nullptr;
    // High 1 and low 0 together mean 4294967296 bytes.
    ULONGLONG size = (static_cast<ULONGLONG>(high) << 32) | low;
    std::u16string wide;
    const WCHAR* wname = nullptr;
    if constexpr (std::is_same_v<Char, char>) {
        if (name) {
            // The converted text lives outside this block because the name pointer refers to its
            // buffer until CreateNamed returns.
            wide = AnsiToWide(name);
            wname = wide.c_str();
        }
    } else {
        wname = name;
    }
    // The callback is not run when the name already exists, so the file, protection and size are
    // then ignored and the existing mapping is returned.
    return CreateNamed<MappingObject>(wname, [&] { return MakeMapping(file, protect, size); });
}

}  // namespace

extern "C" {

QB_API HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                                 DWORD maximumSizeLow, LPCWSTR name) {
    return CreateMapping(file, protect, maximumSizeHigh, maximumSizeLow, name);
}

QB_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                                 DWORD maximumSizeLow, LPCSTR name) {
    return CreateMapping(file, protect, maximumSizeHigh, maximumSizeLow, name);
}

QB_API LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytesToMap) {
    if (Injected("MapViewOfFile")) return nullptr;
    auto m = Lookup<MappingObject>(mapping);
    if (!m) return FailWith<LPVOID>(ERROR_INVALID_HANDLE, nullptr);
    ULONGLONG offset = (static_cast<ULONGLONG>(offsetHigh) << 32) | offsetLow;
    if (offset % kGranularity) return FailWith<LPVOID>(ERROR_MAPPED_ALIGNMENT, nullptr);
    // Also keeps the subtractions below from wrapping around.
    if (offset >= m->Size()) return FailWith<LPVOID>(ERROR_ACCESS_DENIED, nullptr);
    // Zero means the rest of the mapping: size 100000 at offset 65536 gives 34464 bytes.
    ULONGLONG length = bytesToMap ? bytesToMap : m->Size() - offset;
    if (length > m->Size() - offset) return FailWith<LPVOID>(ERROR_ACCESS_DENIED, nullptr);
    // FILE_MAP_ALL_ACCESS contains both the copy and the write bit; write wins, so such a view is
    // shared and not private.
    bool copy = (desiredAccess & FILE_MAP_COPY) && !(desiredAccess & FILE_MAP_WRITE);
    bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    if (write && m->Protect() != PAGE_READWRITE) return FailWith<LPVOID>(ERROR_ACCESS_DENIED, nullptr);
    int prot = PROT_READ | ((write || copy || m->Protect() == PAGE_WRITECOPY) ? PROT_WRITE : 0);
    // Writes to a private view stay in this process's copied pages; writes to a shared one reach
    // the file or the shared memory.
    int flags = (copy || m->Protect() == PAGE_WRITECOPY) ? MAP_PRIVATE : MAP_SHARED;
    void* base = mmap(nullptr, static_cast<size_t>(length), prot, flags, m->Fd(), static_cast<off_t>(offset));
    if (base == MAP_FAILED) return FailWith<LPVOID>(ErrorFromErrno(errno), nullptr);
    std::lock_guard<std::mutex> lock(ViewsLock());
    Views()[reinterpret_cast<uintptr_t>(base)] = View{static_cast<size_t>(length), m};
    return base;
}

QB_API BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    if (Injected("UnmapViewOfFile")) return FALSE;
    std::shared_ptr<MappingObject> released;  // dropped after the lock
    std::lock_guard<std::mutex> lock(ViewsLock());
    auto it = Views().find(reinterpret_cast<uintptr_t>(baseAddress));
    if (it == Views().end()) return Fail(ERROR_INVALID_ADDRESS);
    // Unmapping and erasing happen under one lock. Otherwise another thread could be given the
    // same address by mmap and record it, only to have its new entry erased here.
    munmap(const_cast<void*>(baseAddress), it->second.length);
    released = std::move(it->second.mapping);
    Views().erase(it);
    return TRUE;
}

QB_API BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytesToFlush) {
    if (Injected("FlushViewOfFile")) return FALSE;
    uintptr_t address = reinterpret_cast<uintptr_t>(baseAddress);
    std::lock_guard<std::mutex> lock(ViewsLock());
    // Finds the first view that starts above the address; the one before it is the only view that
    // can contain it.
    auto it = Views().upper_bound(address);
    if (it == Views().begin()) return Fail(ERROR_INVALID_ADDRESS);
    --it;
    uintptr_t end = it->first + it->second.length;
    if (address >= end) return Fail(ERROR_INVALID_ADDRESS);
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // msync needs a page-aligned start. With 4096-byte pages, an address 5000 bytes into a view is
    // rounded down to 4096, and the length is counted from there so the requested end is still
    // covered.
    uintptr_t start = address & ~(page - 1);
    // Zero flushes to the end of the view, and a longer request is cut off there.
    uintptr_t stop = bytesToFlush ? std::min<uintptr_t>(address + bytesToFlush, end) : end;
    if (msync(reinterpret_cast<void*>(start), stop - start, MS_SYNC) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

}  // extern "C"
