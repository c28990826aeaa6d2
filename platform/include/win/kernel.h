// Kernel objects of the stand-in: handles, mutexes, events, semaphores,
// threads, waits, critical sections, ticks.
//
// Named objects live in the namespace of the calling thread's machine: every
// library loaded on one machine (one "process") shares them, the other
// machine never sees them. Names are case-sensitive; "Global\" and "Local\"
// prefixes name the same namespace. Access masks are accepted and not
// enforced.
#pragma once

#include <win/base.h>
#include <win/types.h>

#ifndef ERROR_TOO_MANY_POSTS
#define ERROR_TOO_MANY_POSTS 298L
#endif
#ifndef ERROR_INVALID_ACCESS
#define ERROR_INVALID_ACCESS 12L
#endif

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

using LPHANDLE = HANDLE*;
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

// A critical section: recursive, owned by the thread that entered it. The
// fields are the stand-in's own; code only passes the structure's address.
struct CRITICAL_SECTION {
    void* Lock;             // the lock itself, made by InitializeCriticalSection
    DWORD OwningThread;     // thread id of the owner, 0 when free
    LONG RecursionCount;    // how often the owner entered
    ULONG_PTR SpinCount;    // kept for InitializeCriticalSectionAndSpinCount
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define MAXIMUM_WAIT_OBJECTS 64u

#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define MUTANT_QUERY_STATE 0x0001u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define THREAD_ALL_ACCESS 0x001FFFFFu
#define PROCESS_ALL_ACCESS 0x001FFFFFu

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

extern "C" {

// ---- Handles -----------------------------------------------------------------
// Closes any kernel handle (not find handles: FindClose). Unknown, closed or
// garbage values fail with ERROR_INVALID_HANDLE; the pseudo handles of the
// current process and thread are accepted and stay valid.
QB_API BOOL CloseHandle(HANDLE h);
// A second handle to the same object; a duplicated file handle shares the
// file position with the first. Both process handles must be the current
// process. GetCurrentThread() duplicates to a real handle of the thread.
QB_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                            DWORD desiredAccess, BOOL inheritHandle, DWORD options);
QB_API HANDLE GetCurrentProcess();  // pseudo handle, (HANDLE)-1
QB_API HANDLE GetCurrentThread();   // pseudo handle, (HANDLE)-2
// GetCurrentThreadId and GetCurrentProcessId are in win/base.h; thread ids
// are the host's, and CreateThread and GetThreadId answer the same ids.

// ---- Mutexes -----------------------------------------------------------------
// Create of an existing name opens it (the initial-owner flag is then ignored)
// and sets ERROR_ALREADY_EXISTS; otherwise the last error is 0. A name used
// by another kind of object fails with ERROR_INVALID_HANDLE.
QB_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
QB_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
// NULL with ERROR_FILE_NOT_FOUND when no object has that name.
QB_API HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// Releases one level of ownership; ERROR_NOT_OWNER from a thread that does
// not own it. A mutex whose owner thread ends goes to the next waiter with
// WAIT_ABANDONED.
QB_API BOOL ReleaseMutex(HANDLE mutex);

// ---- Events ------------------------------------------------------------------
QB_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
QB_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
QB_API HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
QB_API BOOL SetEvent(HANDLE event);
QB_API BOOL ResetEvent(HANDLE event);
// Releases the threads waiting right now (manual reset: all of them; auto
// reset: one) and leaves the event reset.
QB_API BOOL PulseEvent(HANDLE event);

// ---- Semaphores --------------------------------------------------------------
QB_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
QB_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name);
QB_API HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// ERROR_TOO_MANY_POSTS when the count would pass the maximum.
QB_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// ---- Waits -------------------------------------------------------------------
// WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, or WAIT_FAILED with the last
// error (ERROR_INVALID_HANDLE for a bad or non-waitable handle).
QB_API DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
// Wait-any answers WAIT_OBJECT_0 + the lowest signalled index; wait-all
// acquires every object at once. WAIT_ABANDONED_0 + index when an abandoned
// mutex took part. 0 or more than MAXIMUM_WAIT_OBJECTS handles, or the same
// object twice in a wait-all, fail with ERROR_INVALID_PARAMETER.
QB_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
QB_API void Sleep(DWORD milliseconds);
// Milliseconds since the process started (wraps after 49.7 days).
QB_API DWORD GetTickCount();

// ---- Threads -----------------------------------------------------------------
// Runs start(parameter) on a new thread that starts on the caller's machine.
// The handle is signalled when the thread has ended (its thread-local
// objects destroyed, the mutexes it still held abandoned).
QB_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// STILL_ACTIVE while the thread runs, then the value its function returned.
QB_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Previous suspend count (1 starts a CREATE_SUSPENDED thread), or
// (DWORD)-1 on failure.
QB_API DWORD ResumeThread(HANDLE thread);
QB_API DWORD GetThreadId(HANDLE thread);

// ---- Critical sections -------------------------------------------------------
QB_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
QB_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
QB_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
QB_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
QB_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
QB_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);

}  // extern "C"
