// Reads messages through the mail client's Simple MAPI the way the mail
// handler does (MAPIReadMail with MAPI_PEEK, then MAPIFreeBuffer):
// - a message of 2,000 and one of 4,000 attachments that all carry the same
//   name, which the read makes unique; prints the ratio of the two read
//   times (linear growth: at most about 2.2);
// - a message with a very long To line (many short recipients); prints the
//   peak heap of the read against the message's size.
// The heap is counted exactly by the allocator below: a sampled figure
// would miss short peaks, and the process's peak resident size also holds
// the set-up.
// Figures of the first measurement, before the read was made linear and
// compact: 5.4 s and 32 s for the parts (ratio 5.95), a peak of 75.9 times
// the message for 2.2 million recipients.
#include <desktop/mailstore.h>
#include <desktop/smapi.h>
#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/tempworld.h>
#include <qb/world.h>
#include <win/files.h>
#include <win/module.h>
#include <win/registry.h>

#include "BenchFigures.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

// ---- Heap counting -----------------------------------------------------------------
// Every allocation of the process (GMime's and GLib's included) goes through
// these, which forward to the C library's own allocator and keep the bytes
// in use and their peak.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long long> gHeapInUse{0};
std::atomic<long long> gHeapPeak{0};

void Counted(void* p) {
    if (!p) return;
    const long long now = gHeapInUse.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = gHeapPeak.load(std::memory_order_relaxed);
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
    }
}

void Uncounted(void* p) {
    if (p) gHeapInUse.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

// The peak from now on starts at what is in use now.
void ResetPeak() { gHeapPeak.store(gHeapInUse.load()); }

}  // namespace

extern "C" {
void* malloc(size_t size) noexcept {
    void* p = __libc_malloc(size);
    Counted(p);
    return p;
}
void* calloc(size_t count, size_t size) noexcept {
    void* p = __libc_calloc(count, size);
    Counted(p);
    return p;
}
void* realloc(void* block, size_t size) noexcept {
    Uncounted(block);
    void* p = __libc_realloc(block, size);
    // A failed growth leaves the old block in place.
    Counted(p ? p : (size ? block : nullptr));
    return p;
}
void free(void* block) noexcept {
    Uncounted(block);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size) noexcept {
    void* p = __libc_memalign(alignment, size);
    Counted(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t size) noexcept { return memalign(4096, size); }
void* pvalloc(size_t size) noexcept { return memalign(4096, (size + 4095) & ~static_cast<size_t>(4095)); }
}

namespace {

constexpr int kRecipients = 2200000;

std::string SameNamedParts(int count) {
    std::string eml =
        "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: many parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
    for (int i = 0; i < count; ++i)
        eml += "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"report.txt\"\r\n\r\n"
               "part\r\n";
    return eml + "--b--\r\n";
}

// About 8 bytes of the To line per recipient ("x1f3k@y,"), folded every
// ten recipients.
std::string ManyRecipients(int count) {
    std::string eml = "From: Ann <ann@example.com>\r\nTo: ";
    for (int i = 0; i < count; ++i) {
        if (i) eml += i % 10 ? "," : ",\r\n ";
        eml += 'x';
        char digits[16];
        int n = 0;
        for (int v = i; n == 0 || v; v /= 36) digits[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
        while (n) eml += digits[--n];
        eml += "@y";
    }
    return eml + "\r\nSubject: many recipients\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
}

struct World {
    qb::TempWorld world{"qbreadmailbench"};
    qb::DesktopMailStore store;
    std::map<int, std::string> ids;  // by part count; 0: the many recipients
    std::map<int, double> sizes;
    HMODULE module = nullptr;
    LHANDLE session = 0;
    LPMAPIREADMAIL read = nullptr;
    LPMAPIFREEBUFFER freeBuffer = nullptr;

    World() {
        world.Open();
        qb::MachineScope onDesktop(qb::Desktop());
        qb::DesktopMailStore::Install(qb::MailClientSetup{}, &store);
        const FOLDERID inbox = store.SpecialFolder(FOLDER_INBOX);
        for (int count : {2000, 4000, 0}) {
            const std::string eml = count ? SameNamedParts(count) : ManyRecipients(kRecipients);
            MESSAGEID id = 0;
            store.AddMessage(inbox, eml, qb::AddOptions{}, &id);
            ids[count] = std::to_string(static_cast<int>(id));
            sizes[count] = static_cast<double>(eml.size());
        }
        std::u16string path;
        qb::RegGetString(qb::Desktop(), HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail\\Windows Mail", u"DLLPath", &path);
        module = LoadLibraryW(path.c_str());
        auto logon = reinterpret_cast<LPMAPILOGON>(GetProcAddress(module, "MAPILogon"));
        read = reinterpret_cast<LPMAPIREADMAIL>(GetProcAddress(module, "MAPIReadMail"));
        freeBuffer = reinterpret_cast<LPMAPIFREEBUFFER>(GetProcAddress(module, "MAPIFreeBuffer"));
        if (logon) logon(0, nullptr, nullptr, 0, 0, &session);
    }
    ~World() { store = qb::DesktopMailStore(); }

    // One read as the mail handler makes it; the attachment files are the
    // caller's to delete.
    ULONG Read(int count, size_t* files, size_t* recipients) {
        qb::MachineScope onDesktop(qb::Desktop());
        lpMapiMessage message = nullptr;
        const ULONG rc = read ? read(session, 0, ids[count].data(), MAPI_PEEK, 0, &message) : MAPI_E_FAILURE;
        if (rc != SUCCESS_SUCCESS) return rc;
        *files = message->nFileCount;
        *recipients = message->nRecipCount;
        for (ULONG i = 0; i < message->nFileCount; ++i) DeleteFileA(message->lpFiles[i].lpszPathName);
        freeBuffer(message);
        return rc;
    }
};

World& TheWorld() {
    static World world;
    return world;
}

void BM_ReadSameNamedParts(benchmark::State& state) {
    World& world = TheWorld();
    size_t files = 0, recipients = 0;
    for (auto _ : state)
        if (world.Read(static_cast<int>(state.range(0)), &files, &recipients) != SUCCESS_SUCCESS)
            state.SkipWithError("MAPIReadMail failed");
    state.counters["files"] = static_cast<double>(files);
}

void BM_ReadManyRecipients(benchmark::State& state) {
    World& world = TheWorld();
    size_t files = 0, recipients = 0;
    double multiple = 0;
    for (auto _ : state) {
        const long long before = gHeapInUse.load();
        ResetPeak();
        if (world.Read(0, &files, &recipients) != SUCCESS_SUCCESS) state.SkipWithError("MAPIReadMail failed");
        multiple = static_cast<double>(gHeapPeak.load() - before) / world.sizes[0];
    }
    state.counters["recipients"] = static_cast<double>(recipients);
    state.counters["message_MB"] = world.sizes[0] / 1e6;
    state.counters["peak_multiple"] = multiple;
}

BENCHMARK(BM_ReadSameNamedParts)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadManyRecipients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // GLib's slice allocator keeps freed objects for reuse, which would hide
    // what a read allocates again: the figures are taken with plain malloc.
    if (!std::getenv("G_SLICE")) {
        setenv("G_SLICE", "always-malloc", 1);
        execv("/proc/self/exe", argv);
    }
    qb::bench::FiguresReporter reporter;
    // The messages are stored before anything is measured.
    if (!qb::bench::RunBenchmarks(argc, argv, [] { TheWorld(); }, &reporter)) return 1;
    const double small = reporter.Time("BM_ReadSameNamedParts/2000");
    const double large = reporter.Time("BM_ReadSameNamedParts/4000");
    if (small > 0 && large > 0)
        std::printf("read of 4,000 against 2,000 same-named parts: %.2f (aim <= 2.20)\n", large / small);
    const double peak = reporter.Counter("BM_ReadManyRecipients", "peak_multiple");
    if (peak > 0) std::printf("peak heap of the read of %d recipients: %.1f times the message\n", kRecipients, peak);
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident size of the process (set-up included): %ld MB\n", usage.ru_maxrss / 1024);
    return 0;
}
