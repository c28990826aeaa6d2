// A fresh world with the mail client installed on its desktop, for the mail
// store's tests, and a window that records the store's notifications.
#pragma once

#include <desktop/mailstore.h>
#include <qb/faults.h>
#include <qb/mailstore.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/com.h>
#include <win/files.h>
#include <win/window.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// A file's text (up to 64 KB), or "<missing>".
inline std::string FileText(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return "<missing>";
    std::string data(1 << 16, '\0');
    DWORD read = 0;
    ReadFile(f, data.data(), static_cast<DWORD>(data.size()), &read, nullptr);
    CloseHandle(f);
    data.resize(read);
    return data;
}

inline void WriteText(const std::string& path, const std::string& text) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

// Releases a COM pointer at the end of its scope.
template <class T>
class Com {
public:
    Com() = default;
    ~Com() { Reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    T** Out() {
        Reset();
        return &p_;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// The namespace of the registry's current identity, initialized.
inline HRESULT OpenNamespace(Com<IStoreNamespace>* ns) {
    HRESULT hr = CoCreateInstance(CLSID_StoreNamespace, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                                  IID_IStoreNamespace, ns->OutVoid());
    return FAILED(hr) ? hr : (*ns)->Initialize(nullptr, 0);
}

// A fresh world with COM initialized.
class ComWorldTest : public qb::WorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override {
        qb::ClearFaults();
        CoUninitialize();
        WorldTest::TearDown();
    }
};

class MailWorldTest : public ComWorldTest {
protected:
    void SetUp() override {
        ComWorldTest::SetUp();
        qb::MailClientSetup setup;
        setup.identity = kIdentity;
        ASSERT_EQ(qb::DesktopMailStore::Install(setup, &store_), S_OK);
        inbox_ = store_.SpecialFolder(FOLDER_INBOX);
        ASSERT_NE(inbox_, 0u);
    }
    void TearDown() override {
        store_ = qb::DesktopMailStore();
        ComWorldTest::TearDown();
    }

    static FILETIME Ft(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }
    static ULONGLONG Value(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

    // A small message from fields.
    MESSAGEID Add(FOLDERID folder, const std::string& subject, bool unread = true,
                  std::vector<qb::MailAttachment> attachments = {}) {
        qb::MailFields f;
        f.from = {"Ann Smith", "ann@example.org"};
        f.to = {{"Desktop User", "user@example.com"}};
        f.subject = subject;
        f.text = "Body of " + subject + "\n";
        f.attachments = std::move(attachments);
        qb::AddOptions o;
        o.unread = unread;
        MESSAGEID id = 0;
        EXPECT_EQ(store_.AddMessage(folder, f, o, &id), S_OK);
        return id;
    }

    // Opens a special folder through the namespace and registers a window for it.
    static void OpenRegistered(LONG type, HWND window, Com<IStoreNamespace>* ns, Com<IStoreFolder>* folder) {
        ASSERT_EQ(OpenNamespace(ns), S_OK);
        ASSERT_EQ((*ns)->OpenSpecialFolder(type, 0, folder->Out()), S_OK);
        ASSERT_EQ((*folder)->RegisterNotification(0, window), S_OK);
    }

    static constexpr const char* kIdentity = "{6A1B2C3D-0000-4000-8000-00000000C0DE}";
    qb::DesktopMailStore store_;
    FOLDERID inbox_ = 0;
};

// A window that records the store's messages as it handles them, reading the
// id a pointer names at that moment (as a real window would).
struct Notice {
    UINT message;
    WPARAM wParam;
    MESSAGEID id;  // the id itself, or the id the pointer names, or 0xFFFFFFFF
};

class NoticeWindow {
public:
    NoticeWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &Proc;
        wc.lpszClassName = u"QbMailNoticeWindow";
        RegisterClassW(&wc);  // once per machine; later calls answer "already exists"
        hwnd_ = CreateWindowExW(0, u"QbMailNoticeWindow", u"notices", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
        All()[hwnd_] = this;
    }
    ~NoticeWindow() {
        if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
        All().erase(hwnd_);
    }
    NoticeWindow(const NoticeWindow&) = delete;
    NoticeWindow& operator=(const NoticeWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    // Runs the thread's queue until it is empty; answers what this window
    // handled since the last call.
    std::vector<Notice> Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        auto out = std::move(seen_);
        seen_.clear();
        return out;
    }

private:
    static std::map<HWND, NoticeWindow*>& All() {
        static std::map<HWND, NoticeWindow*> all;
        return all;
    }
    static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        auto it = All().find(h);
        if (it != All().end() && msg >= WM_STORE_NEWMSGS && msg <= WM_STORE_MARKEDUNREAD) {
            MESSAGEID id = static_cast<MESSAGEID>(w);
            if (msg != WM_STORE_NEWMSGS && w != STORE_WHOLE_FOLDER) id = *reinterpret_cast<const MESSAGEID*>(w);
            it->second->seen_.push_back({msg, w, id});
            return 0;
        }
        return DefWindowProcW(h, msg, w, l);
    }
    HWND hwnd_ = nullptr;
    std::vector<Notice> seen_;
};
