// Test support for the COM surface: a desktop where Dayvex.so is installed
// and registered through its own DllRegisterServer, a calendar folder with a
// Settings.xml, and small helpers around IDayvexItem.
#pragma once

#include "DayvexHost.h"
#include "IDayvex.h"

#include <win/windows.h>

#include <qb/modules.h>
#include <qb/text.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dayvextest {

using dayvexhost::CalendarFolder;
using dayvexhost::kDayvexPath;

// Installs and registers the server once per process.
inline HMODULE InstallDayvex() {
    // The installation runs once, but its result is checked on each call, so every test that
    // relies on it reports a failure.
    HMODULE module = dayvexhost::InstallDayvex();
    EXPECT_NE(module, nullptr);
    return module;
}

inline std::string HostPath(const std::u16string& windowsPath) {
    std::string host = dayvexhost::HostPath(windowsPath);
    EXPECT_FALSE(host.empty());
    return host;
}

// Binary mode keeps the CRLF line ends that calendar text uses. A file that cannot be opened reads
// as an empty string.
inline std::string ReadHostFile(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of its statement, so the bytes
// are written out before the caller goes on.
inline void WriteHostFile(const std::string& host, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
}

// A variant holder for the tests.
struct Var {
    // Cleared by the destructor, which is why copying is deleted: two holders would free the same
    // string or release the same object twice.
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    // Lets a Var stand directly where a VARIANT out parameter is expected, as in Get(item, name,
    // &v).
    VARIANT* operator&() { return &v; }
};

// The string belongs to whoever receives the variant; Put clears it after use.
inline VARIANT Text(const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}
inline VARIANT Long(LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}
inline VARIANT Date(DATE d) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DATE;
    v.date = d;
    return v;
}
inline VARIANT Bool(bool b) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so a bool must not be assigned directly.
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

inline DATE MakeDate(WORD y, WORD m, WORD d, WORD h = 0, WORD min = 0, WORD s = 0) {
    // The third field is the day of the week, which the conversion ignores. The result counts
    // days, with the time as a fraction: 2009-05-12 09:00 becomes 39945.375.
    SYSTEMTIME st{y, m, 0, d, h, min, s, 0};
    DATE date = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
    return date;
}

// PutProperty; the value is cleared after the call.
inline HRESULT Put(IDayvexItem* item, const char16_t* name, VARIANT value) {
    // The parameter is a shallow copy that shares the caller's string, so the caller must not use
    // or clear its own variant afterwards, whether the put succeeded or not.
    BSTR n = SysAllocString(name);
    HRESULT hr = item->PutProperty(n, value);
    SysFreeString(n);
    VariantClear(&value);
    return hr;
}

// The caller owns what lands in out; passing a Var takes care of the clearing.
inline HRESULT Get(IDayvexItem* item, const char16_t* name, VARIANT* out) {
    BSTR n = SysAllocString(name);
    HRESULT hr = item->GetProperty(n, out);
    SysFreeString(n);
    return hr;
}

inline std::u16string GetText(IDayvexItem* item, const char16_t* name) {
    Var v;
    HRESULT hr = Get(item, name, &v);
    EXPECT_EQ(hr, S_OK) << qb::ToUtf8(name);
    if (FAILED(hr) || v.v.vt != VT_BSTR) return u"<none>";
    return std::u16string(v.v.bstrVal, SysStringLen(v.v.bstrVal));
}

inline LONG GetLong(IDayvexItem* item, const char16_t* name) {
    Var v;
    // Expectations do not stop the function: after a wrong type the return value is whatever the
    // union holds, but the test has already failed.
    EXPECT_EQ(Get(item, name, &v), S_OK) << qb::ToUtf8(name);
    EXPECT_EQ(v.v.vt, VT_I4) << qb::ToUtf8(name);
    return v.v.lVal;
}

inline DATE GetDate(IDayvexItem* item, const char16_t* name) {
    Var v;
    EXPECT_EQ(Get(item, name, &v), S_OK) << qb::ToUtf8(name);
    EXPECT_EQ(v.v.vt, VT_DATE) << qb::ToUtf8(name);
    return v.v.date;
}

// The object in an UNKNOWN-valued property, as the interface asked for.
template <class T>
T* GetObject(IDayvexItem* item, const char16_t* name, REFIID iid) {
    // QueryInterface adds a reference for the caller to release, while v drops the property's own
    // on return. T must be the interface that iid names, because the pointer passes through void*.
    Var v;
    if (FAILED(Get(item, name, &v)) || v.v.vt != VT_UNKNOWN || !v.v.punkVal) return nullptr;
    void* p = nullptr;
    v.v.punkVal->QueryInterface(iid, &p);
    return static_cast<T*>(p);
}

// A manager on a fresh calendar folder (Settings.xml from the fixtures).
class DayvexTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallDayvex();
        folder_ = CalendarFolder();
        // Clears out calendars written by earlier tests; copy_file below would also fail on a
        // Settings.xml that already exists.
        std::filesystem::remove_all(HostPath(folder_));
        std::filesystem::create_directories(HostPath(folder_));
        std::filesystem::copy_file(std::string(QB_SOURCE_DIR) + "/Dayvex/com/tests/fixtures/Settings.xml",
                                   HostPath(folder_ + u"\\Settings.xml"));
        manager_ = NewManager();
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        // Null when SetUp failed or when a test released the manager itself.
        if (manager_) manager_->Release();
    }

    static IDayvexManager* NewManager() {
        IDayvexManager* m = dayvexhost::NewManager();
        EXPECT_NE(m, nullptr);
        return m;
    }

    // Without m the fixture's own manager is initialized.
    HRESULT Initialize(const char16_t* name, IDayvexManager* m = nullptr) {
        BSTR b = SysAllocString(name);
        HRESULT hr = (m ? m : manager_)->Initialize(b);
        SysFreeString(b);
        return hr;
    }
    std::string CalendarHost(const char16_t* name) { return HostPath(folder_ + u"\\" + name + u".ics"); }
    std::string ReadCalendar(const char16_t* name) { return ReadHostFile(CalendarHost(name)); }
    void WriteCalendar(const char16_t* name, const std::string& text) { WriteHostFile(CalendarHost(name), text); }

    IDayvexItem* New(LONG type) {
        IDayvexItem* item = nullptr;
        EXPECT_EQ(manager_->New(type, &item), S_OK);
        return item;
    }
    // The HRESULT is dropped: a null return is how tests see that nothing was opened. Otherwise
    // the caller releases the item.
    IDayvexItem* Open(const std::u16string& id) {
        BSTR b = SysAllocStringLen(id.data(), static_cast<UINT>(id.size()));
        IDayvexItem* item = nullptr;
        manager_->Open(b, &item);
        SysFreeString(b);
        return item;
    }
    LONG Count() {
        IDayvexCollection* c = nullptr;
        EXPECT_EQ(manager_->GetCollection(&c), S_OK);
        // Starts at -1, so a GetCount that sets nothing cannot pass for an empty calendar.
        LONG n = -1;
        c->GetCount(&n);
        c->Release();
        return n;
    }
    bool Modified() {
        VARIANT_BOOL b = VARIANT_FALSE;
        EXPECT_EQ(manager_->get_Modified(&b), S_OK);
        return b != VARIANT_FALSE;
    }

    std::u16string folder_;
    IDayvexManager* manager_ = nullptr;
};

}  // namespace dayvextest
