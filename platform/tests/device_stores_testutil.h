// Shared pieces of the device store tests: a fresh world per test,
// a logged-on session, an advise sink that records what it hears.
#pragma once

#include <device/mapi.h>
#include <device/mapistore.h>
#include <qb/world.h>
#include <qb/worldtest.h>

#include "device/mapi_common.h"
#include <qb/mapiprops.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace mapitest {

using Bytes = std::vector<BYTE>;

// A null pointer gives an empty vector whatever the count says, so an id that a notification
// leaves out can be compared like any other.
inline Bytes ToBytes(ULONG cb, const void* p) {
    const BYTE* b = static_cast<const BYTE*>(p);
    return p ? Bytes(b, b + cb) : Bytes();
}

// The result points into the vector's own storage: it holds only while the vector lives and is not
// resized.
inline LPENTRYID Eid(Bytes& b) { return reinterpret_cast<LPENTRYID>(b.data()); }
inline ULONG Cb(const Bytes& b) { return static_cast<ULONG>(b.size()); }

inline SPropValue Str(ULONG tag, const WCHAR* s) { return qb::props::Text(tag, s); }
inline SPropValue Long(ULONG tag, ULONG x) { return qb::props::Long(tag, x); }
inline SPropValue Bin(ULONG tag, Bytes& b) { return qb::props::Binary(tag, b); }

// Reads one property; nullopt when it is missing (PT_ERROR).
inline std::optional<SPropValue> GetOne(IMAPIProp* obj, ULONG tag, LPSPropValue* keep) {
    SizedSPropTagArray(1, tags) = {1, {tag}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    HRESULT hr = obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v);
    // A missing property is no failure here: GetProps then returns a warning, which FAILED lets
    // pass, and a PT_ERROR value in the slot.
    if (FAILED(hr) || n != 1) return std::nullopt;
    *keep = v;
    // By now `*keep` holds the buffer, so the caller frees it even when the answer is nullopt.
    if (PROP_TYPE(v[0].ulPropTag) == PT_ERROR) return std::nullopt;
    // This is a shallow copy: strings and binaries still point into `*keep`, which must outlive
    // their use.
    return v[0];
}

// Copies the bytes out before the buffer is freed; an object without an entry id gives an empty
// vector.
inline Bytes EntryIdOf(IMAPIProp* obj) {
    LPSPropValue keep = nullptr;
    auto v = GetOne(obj, PR_ENTRYID, &keep);
    Bytes b = v ? ToBytes(v->Value.bin.cb, v->Value.bin.lpb) : Bytes();
    MAPIFreeBuffer(keep);
    return b;
}

// One notification in copies of its own, so that it can be examined after OnNotify has returned.
struct Seen {
    ULONG type = 0;
    ULONG objType = 0;
    Bytes id, parent, oldId, oldParent;
    std::thread::id thread;
};

// Records every notification; `during` runs inside OnNotify.
class RecordingSink final : public IMAPIAdviseSink {
public:
    virtual ~RecordingSink() = default;
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // The count is only recorded. Reaching zero deletes nothing, so whoever made the sink owns it
    // and a test can check that references balance.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP_(ULONG) OnNotify(ULONG n, LPNOTIFICATION p) override {
        {
            // The lock ends with this block, before `during` runs, so `during` may call Snapshot
            // without locking itself out.
            std::lock_guard<std::mutex> lock(mutex);
            // Counts calls, not notifications: one call that carries three adds 1 here and 3 to
            // `seen`.
            ++calls;
            for (ULONG i = 0; i < n; ++i) {
                const OBJECT_NOTIFICATION& o = p[i].info.obj;
                seen.push_back(Seen{p[i].ulEventType, o.ulObjType, ToBytes(o.cbEntryID, o.lpEntryID),
                                    ToBytes(o.cbParentID, o.lpParentID), ToBytes(o.cbOldID, o.lpOldID),
                                    ToBytes(o.cbOldParentID, o.lpOldParentID), std::this_thread::get_id()});
            }
        }
        cv.notify_all();
        if (during) during();
        return 0;
    }
    // Counts everything seen since the sink was made, so it returns at once if enough has already
    // come. False means that 30 seconds passed first.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= count; });
    }
    std::vector<Seen> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    std::atomic<int> refs{0};
    std::function<void()> during;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Seen> seen;
    int calls = 0;
};

// A fresh world on disk for each test, the calling thread on the device.
class DeviceWorld : public qb::DeviceWorldTest {
protected:
    void TearDown() override {
        // Faults go first, so that one left by a test cannot strike the base class's own teardown.
        qb::ClearFaults();
        DeviceWorldTest::TearDown();
    }
};

}  // namespace mapitest
