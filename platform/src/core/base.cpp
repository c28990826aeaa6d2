/*
 * Emulates a handful of Win32 base calls on Linux: last error, thread and process ids, debug
 * output and version queries. Both OutputDebugString forms turn their text into UTF-8 and feed one
 * process-wide log, which DebugOutput copies out and ClearDebugOutput empties under the same
 * mutex. The last error is kept per thread, so a failure on one thread never shows on another.
 * Version answers are taken from the current machine at each call.
 */
#include <qb/debug.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

thread_local DWORD tLastError = 0;

// Only the newest lines are kept: a long-running process (the service, a
// manager running many sessions) would otherwise grow without limit.
constexpr size_t kDebugLinesKept = 4096;

struct DebugLog {
    std::mutex lock;
    std::deque<std::string> lines;
    bool echo = false;
};

// Built on first use and never destroyed, so code that runs during static destruction can still
// log.
DebugLog& Log() {
    static DebugLog* log = [] {
        auto* l = new DebugLog;
        const char* e = std::getenv("QB_DEBUG_OUTPUT");
        // Read once, at the first use of the log. Unset, empty or exactly "0" keeps the echo off;
        // any other value, even "00", turns it on.
        l->echo = e && *e && std::strcmp(e, "0") != 0;
        return l;
    }();
    return *log;
}

void AppendDebug(std::string line) {
    auto& log = Log();
    std::lock_guard<std::mutex> lock(log.lock);
    if (log.echo) std::fprintf(stderr, "[debug] %s", line.c_str());
    log.lines.push_back(std::move(line));
    // Trimming after the push lets the size reach 4097 for a moment, then drops the oldest line.
    if (log.lines.size() > kDebugLinesKept) log.lines.pop_front();
}

template <class Info, class Char>
BOOL FillVersion(Info* info, size_t plainSize, size_t exSize) {
    if (!info) {
        tLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // The caller's size field picks the layout: 148 or 156 bytes for the A form, 276 or 284 for W.
    // Any other size fails before a field is written.
    if (info->dwOSVersionInfoSize != plainSize && info->dwOSVersionInfoSize != exSize) {
        tLastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    auto& m = qb::Current();
    info->dwMajorVersion = m.MajorVersion();
    info->dwMinorVersion = m.MinorVersion();
    info->dwBuildNumber = m.IsDesktop() ? 6000 : 1700;
    info->dwPlatformId = m.IsDesktop() ? VER_PLATFORM_WIN32_NT : VER_PLATFORM_WIN32_CE;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    if (info->dwOSVersionInfoSize == exSize) {
        // The EX tail follows szCSDVersion; it is zeroed and marked a workstation.
        auto* ex = reinterpret_cast<BYTE*>(info) + plainSize;
        std::memset(ex, 0, exSize - plainSize);
        // The tail is 8 bytes, so this is index 6, the product type, just before the final
        // reserved byte.
        ex[exSize - plainSize - 2] = VER_NT_WORKSTATION;
    }
    return TRUE;
}

}  // namespace

extern "C" {

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD error) { tLastError = error; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    // 8-bit text is in the machine's ANSI code page; the log keeps UTF-8.
    AppendDebug(qb::ToUtf8(qb::AnsiToWide(text)));
}

void OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    AppendDebug(qb::ToUtf8(qb::WView(text)));
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    return FillVersion<OSVERSIONINFOA, char>(info, sizeof(OSVERSIONINFOA), sizeof(OSVERSIONINFOEXA));
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    return FillVersion<OSVERSIONINFOW, WCHAR>(info, sizeof(OSVERSIONINFOW), sizeof(OSVERSIONINFOEXW));
}

}  // extern "C"

// FillVersion finds the EX tail by these sizes: five DWORDs (20 bytes) plus 128 characters, then 8
// bytes more for EX.
static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == 156);
static_assert(sizeof(OSVERSIONINFOW) == 276);
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

namespace qb {

std::vector<std::string> DebugOutput() {
    auto& log = Log();
    std::lock_guard<std::mutex> lock(log.lock);
    return std::vector<std::string>(log.lines.begin(), log.lines.end());
}

void ClearDebugOutput() {
    auto& log = Log();
    std::lock_guard<std::mutex> lock(log.lock);
    log.lines.clear();
}

}  // namespace qb
