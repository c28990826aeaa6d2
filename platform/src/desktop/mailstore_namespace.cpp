// The store namespace and folder objects of the desktop mail store, served
// in-process under CLSID_StoreNamespace.
#include "desktop/mailstore_internal.h"

#include <qb/com.h>
#include <qb/comobject.h>
#include <qb/faults.h>
#include <win/strings.h>

#include <cstring>

extern "C" {
const CLSID CLSID_StoreNamespace = {0xE70C92A9, 0x4BFD, 0x11D1, {0x8A, 0x95, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xF3}};
const IID IID_IStoreNamespace = {0xE70C92AA, 0x4BFD, 0x11D1, {0x8A, 0x95, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xF3}};
const IID IID_IStoreFolder = {0x4530D943, 0x3673, 0x4D2B, {0x8B, 0x43, 0x65, 0x05, 0xF2, 0x52, 0x1F, 0x69}};
}

namespace qb::mailstore {

namespace {

// Doubles as the end test in CStoreFolder::Next: a read that returns fewer rows than this was the
// last one, so the limit passed to ReadBatch and the number compared must stay the same.
constexpr int kBatch = 128;  // index rows an enumeration reads at a time

// Enumeration handles are numbers the object hands out and checks.
template <class State>
class Handles {
public:
    // Numbers are not reused after Close, so a handle kept past its close is unknown to Find
    // instead of reaching a later enumeration.
    HENUMSTORE Add(State state) {
        HENUMSTORE h = reinterpret_cast<HENUMSTORE>(static_cast<ULONG_PTR>(next_++));
        open_.emplace(h, std::move(state));
        return h;
    }
    // The pointer goes into a map node, so adding or closing other handles leaves it valid;
    // closing this handle ends it.
    State* Find(HENUMSTORE h) {
        auto it = open_.find(h);
        return it == open_.end() ? nullptr : &it->second;
    }
    bool Close(HENUMSTORE h) { return open_.erase(h) != 0; }

private:
    // Starts at 1 so that no open enumeration has a null handle, the value callers get when
    // nothing was opened.
    ULONG_PTR next_ = 1;
    std::map<HENUMSTORE, State> open_;
};

// Cuts by ANSI bytes, not UTF-8 bytes, and always terminates: a 10-byte name in an 8-byte buffer
// keeps 7 bytes and the zero. `size` must be at least 1, or `size - 1` wraps round.
void CopyName(const std::string& utf8, CHAR* out, size_t size) {
    std::string ansi = Utf8ToAnsi(utf8);
    size_t n = std::min(ansi.size(), size - 1);
    std::memcpy(out, ansi.data(), n);
    out[n] = 0;
}

// The caller must have set cbSize. Name and type come from the row passed in, which may have been
// read earlier, while the counts are asked from the store on each call. They are fetched before
// the struct is cleared, so a failure leaves the caller's struct as it was.
HRESULT FillFolderProps(Store& store, const FolderRow& row, FOLDERPROPS* props) {
    if (!props || props->cbSize != sizeof(FOLDERPROPS)) return E_INVALIDARG;
    DWORD subFolders = 0, messages = 0, unread = 0;
    if (HRESULT hr = store.FolderCounts(row.id, &subFolders, &messages, &unread); FAILED(hr)) return hr;
    std::memset(props, 0, sizeof *props);
    props->cbSize = sizeof(FOLDERPROPS);
    props->dwFolderId = row.id;
    props->sfType = row.special;
    props->cSubFolders = subFolders;
    props->cMessage = messages;
    props->cUnread = unread;
    CopyName(row.name, props->szName, sizeof props->szName);
    return S_OK;
}

// The caller owns the block and releases it with CoTaskMemFree, as FreeTexts does. An empty text
// still gets one byte for its terminator, so null means only that the allocation failed.
LPSTR AllocText(const std::string& utf8) {
    std::string ansi = Utf8ToAnsi(utf8);
    auto* p = static_cast<LPSTR>(CoTaskMemAlloc(ansi.size() + 1));
    if (p) std::memcpy(p, ansi.c_str(), ansi.size() + 1);
    return p;
}

// Low half first: 0x0000000123456789 becomes low 0x23456789 and high 0x00000001.
FILETIME Ft(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

// CoTaskMemFree accepts null, so this also serves a struct filled without texts or only in part.
// Clearing the pointers makes a second call on the same struct harmless.
void FreeTexts(MESSAGEPROPS* p) {
    for (LPSTR* text : {&p->pszSubject, &p->pszDisplayFrom, &p->pszDisplayTo, &p->pszDisplayCc, &p->pszMessageIdHeader}) {
        CoTaskMemFree(*text);
        *text = nullptr;
    }
}

// Callers check the size with PropsSized first. The struct is cleared without freeing texts it may
// still hold, so a caller that reuses one struct through an enumeration has to call
// FreeMessageProps between messages.
HRESULT FillMessageProps(const MessageRow& row, DWORD flags, MESSAGEPROPS* props) {
    std::memset(props, 0, sizeof *props);
    props->cbSize = sizeof(MESSAGEPROPS);
    props->dwMessageId = row.id;
    props->dwFolderId = row.folder;
    props->dwState = row.state;
    props->cbMessage = row.size;
    props->cAttachments = row.attachments;
    props->dwFlags = flags;
    props->ftReceived = Ft(row.received);
    props->ftSent = Ft(row.sent);
    // The text pointers stay null here from the memset, so FreeMessageProps may be called on the
    // result either way.
    if (flags & MSGPROPS_FAST) return S_OK;
    props->pszSubject = AllocText(row.subject);
    props->pszDisplayFrom = AllocText(row.from);
    props->pszDisplayTo = AllocText(row.to);
    props->pszDisplayCc = AllocText(row.cc);
    props->pszMessageIdHeader = AllocText(row.messageId);
    // The five texts are handed out together or not at all; those that were allocated are released
    // before the error is returned.
    if (!props->pszSubject || !props->pszDisplayFrom || !props->pszDisplayTo || !props->pszDisplayCc ||
        !props->pszMessageIdHeader) {
        FreeTexts(props);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

bool PropsSized(const MESSAGEPROPS* props) { return props && props->cbSize == sizeof(MESSAGEPROPS); }

// ---- Folder -------------------------------------------------------------------------------

class CStoreFolder final : public ComObject<IStoreFolder> {
public:
    // Only the id is kept, not the folder's row, so each call sees the folder as the index has it
    // then. The shared pointer keeps the store alive for as long as a folder object exists.
    CStoreFolder(std::shared_ptr<Store> store, FOLDERID id) : store_(std::move(store)), id_(id) {}

    STDMETHODIMP GetFolderProps(DWORD, FOLDERPROPS* props) override {
        HRESULT hr;
        // Asked before the arguments are looked at, so a failure injected under this name is
        // returned whatever was passed; the other methods with such a check follow the same order.
        if (qb::ShouldFailHr("GetFolderProps", &hr)) return hr;
        FolderRow row;
        if (FAILED(hr = store_->GetFolder(id_, &row))) return hr;
        return FillFolderProps(*store_, row, props);
    }

    STDMETHODIMP GetMessageProps(MESSAGEID messageId, DWORD flags, MESSAGEPROPS* props) override {
        HRESULT hr;
        if (qb::ShouldFailHr("GetMessageProps", &hr)) return hr;
        if (!PropsSized(props)) return E_INVALIDARG;
        MessageRow row;
        if (FAILED(hr = OwnMessage(messageId, &row))) return hr;
        return FillMessageProps(row, flags, props);
    }

    STDMETHODIMP FreeMessageProps(MESSAGEPROPS* props) override {
        if (!PropsSized(props)) return E_INVALIDARG;
        FreeTexts(props);
        return S_OK;
    }

    STDMETHODIMP GetFirstMessage(DWORD flags, DWORD stateMask, MESSAGEID firstId, MESSAGEPROPS* props,
                                 HENUMSTORE* enumeration) override {
        // Cleared before anything can return, so each failure and the S_FALSE for an empty result
        // leave the caller with a null handle.
        if (enumeration) *enumeration = nullptr;
        HRESULT hr;
        if (qb::ShouldFailHr("GetFirstMessage", &hr)) return hr;
        if (!PropsSized(props) || !enumeration) return E_INVALIDARG;
        // MESSAGEID_FIRST becomes 0, the lowest id in unsigned order. The empty batch at position
        // 0 makes the first Next read from the index.
        Cursor cursor{stateMask, firstId == MESSAGEID_FIRST ? 0 : firstId, {}, 0, false};
        MessageRow row;
        // The cursor is stored only once a first message has been found and filled in, so after
        // S_FALSE or an error there is nothing to close.
        if (FAILED(hr = Next(cursor, &row))) return hr;
        if (hr == S_FALSE) return S_FALSE;
        if (FAILED(hr = FillMessageProps(row, flags, props))) return hr;
        *enumeration = cursors_.Add(std::move(cursor));
        return S_OK;
    }

    STDMETHODIMP GetNextMessage(HENUMSTORE enumeration, DWORD flags, MESSAGEPROPS* props) override {
        HRESULT hr;
        if (qb::ShouldFailHr("GetNextMessage", &hr)) return hr;
        Cursor* cursor = cursors_.Find(enumeration);
        if (!cursor || !PropsSized(props)) return E_INVALIDARG;
        MessageRow row;
        // S_FALSE counts as success for FAILED, so the end of the enumeration needs its own test;
        // props is left untouched then. The handle stays open until GetMessageClose.
        if (FAILED(hr = Next(*cursor, &row)) || hr == S_FALSE) return hr;
        return FillMessageProps(row, flags, props);
    }

    STDMETHODIMP GetMessageClose(HENUMSTORE enumeration) override {
        return cursors_.Close(enumeration) ? S_OK : E_INVALIDARG;
    }

    STDMETHODIMP RegisterNotification(DWORD, HWND window) override {
        HRESULT hr;
        if (qb::ShouldFailHr("RegisterNotification", &hr)) return hr;
        // `this` is the owner key: UnregisterNotification passes the same one, and the destructor
        // uses it to drop whatever is still registered.
        return store_->Register(id_, window, this);
    }

    STDMETHODIMP UnregisterNotification(DWORD, HWND window) override { return store_->Unregister(id_, window, this); }

    STDMETHODIMP OpenMessage(MESSAGEID messageId, REFIID riid, void** object) override {
        if (object) *object = nullptr;
        HRESULT hr;
        if (qb::ShouldFailHr("OpenMessage", &hr)) return hr;
        if (!object) return E_POINTER;
        MessageRow row;
        if (FAILED(hr = OwnMessage(messageId, &row))) return hr;
        ParsedMessage parsed;
        Store::SourceStamp stamp;
        // A shortcut past reading and parsing, taken only while the file's stamp matches the kept
        // one. If the stamp cannot be had, the normal path below runs and reports its own error.
        if (SUCCEEDED(store_->StampSource(messageId, &stamp)) && store_->KeptTexts(messageId, stamp, &parsed))
            return CreateMimeMessage(std::move(parsed), riid, object);
        std::string eml;
        if (FAILED(hr = store_->ReadSource(messageId, &eml))) return hr;
        if (!ParseMessage(eml, &parsed)) {
            // Called for the note it leaves about the damaged file; its result is dropped because
            // the caller gets ERROR_INVALID_DATA in any case.
            store_->CheckRead(messageId, nullptr);
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
        // Bytes can parse as a message and still not be the one indexed, so the envelope is
        // compared before an object is built from them.
        if (FAILED(hr = store_->CheckRead(messageId, &parsed.envelope))) return hr;
        return CreateMimeMessage(std::move(parsed), riid, object);
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IStoreFolder, this}}; }
    struct Cursor {
        DWORD stateMask;
        ULONGLONG next;  // the lowest id not yet read
        std::vector<MessageRow> batch;
        size_t position;
        // Set when the last read came back short, which saves a further query that could only
        // return nothing.
        bool exhausted;
    };

    // The store holds this object's bare address as owner. It must be gone before the memory is
    // freed, or a later object at the same address would pass for the owner.
    ~CStoreFolder() override { store_->DropOwner(this); }

    // A message that exists but lies in another folder is reported as not found, so a folder
    // object serves only its own messages.
    HRESULT OwnMessage(MESSAGEID id, MessageRow* row) {
        HRESULT hr = store_->GetMessage(id, row);
        if (SUCCEEDED(hr) && row->folder != id_) hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return hr;
    }

    // Hands out buffered rows and refills when they run out. With 300 matching messages the reads
    // give 128, 128 and 44 rows, and the short one ends it; with exactly 128, a second, empty read
    // does. Resuming by id rather than by offset means that messages removed between reads do not
    // shift the place.
    HRESULT Next(Cursor& c, MessageRow* row) {
        if (c.position >= c.batch.size()) {
            if (c.exhausted) return S_FALSE;
            HRESULT hr = store_->ReadBatch(id_, c.next, c.stateMask, kBatch, &c.batch);
            if (FAILED(hr)) return hr;
            c.position = 0;
            c.exhausted = c.batch.size() < static_cast<size_t>(kBatch);
            if (c.batch.empty()) return S_FALSE;
            // ReadBatch includes its lower bound, so the next read starts one past the last id;
            // this relies on the rows coming in ascending id order. The cast keeps the sum
            // unsigned, like that order.
            c.next = static_cast<ULONGLONG>(c.batch.back().id) + 1;
        }
        *row = std::move(c.batch[c.position++]);
        return S_OK;
    }

    std::shared_ptr<Store> store_;
    FOLDERID id_;
    // Each folder object counts its handles from 1, so a handle has meaning only for the object
    // that returned it.
    Handles<Cursor> cursors_;
};

// ---- Namespace ----------------------------------------------------------------------------

class CStoreNamespace final : public ComObject<IStoreNamespace> {
public:

    // Opens the current identity's store; the null setup means a missing store is not created.
    // Until this has succeeded the opening methods return E_UNEXPECTED, and a repeated call keeps
    // the store already open and returns S_FALSE.
    STDMETHODIMP Initialize(HWND, DWORD) override {
        HRESULT hr;
        if (qb::ShouldFailHr("StoreNamespace", &hr)) return hr;
        if (store_) return S_FALSE;
        return OpenStore(qb::Current(), "", nullptr, &store_);
    }

    STDMETHODIMP OpenSpecialFolder(LONG sfType, DWORD, IStoreFolder** folder) override {
        if (folder) *folder = nullptr;
        HRESULT hr;
        if (qb::ShouldFailHr("OpenSpecialFolder", &hr)) return hr;
        if (!folder) return E_POINTER;
        if (!store_) return E_UNEXPECTED;
        FOLDERID id = store_->FirstSpecial(sfType);
        if (!id) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return Folder(id, folder);
    }

    STDMETHODIMP OpenFolder(FOLDERID folderId, DWORD, IStoreFolder** folder) override {
        if (folder) *folder = nullptr;
        HRESULT hr;
        if (qb::ShouldFailHr("OpenFolder", &hr)) return hr;
        if (!folder) return E_POINTER;
        if (!store_) return E_UNEXPECTED;
        FolderRow row;
        // The row itself is not used: the lookup only makes an unknown id fail here, since Folder
        // builds an object for whatever id it is given.
        if (FAILED(hr = store_->GetFolder(folderId, &row))) return hr;
        return Folder(folderId, folder);
    }

    STDMETHODIMP GetFirstSubFolder(FOLDERID folderId, FOLDERPROPS* props, HENUMSTORE* enumeration) override {
        if (enumeration) *enumeration = nullptr;
        HRESULT hr;
        if (qb::ShouldFailHr("GetFirstSubFolder", &hr)) return hr;
        if (!enumeration || !props || props->cbSize != sizeof(FOLDERPROPS)) return E_INVALIDARG;
        if (!store_) return E_UNEXPECTED;
        // The root is accepted without a lookup. For other ids the check separates an unknown
        // parent, which is an error, from a folder without subfolders, which gives S_FALSE.
        if (folderId != FOLDERID_ROOT) {
            FolderRow parent;
            if (FAILED(hr = store_->GetFolder(folderId, &parent))) return hr;
        }
        // The whole list is read at once, unlike the messages, so folders created later do not
        // show up in a running enumeration. Row 0 is returned by this call, hence the stored
        // position of 1.
        std::vector<FolderRow> rows;
        if (FAILED(hr = store_->SubFolders(folderId, &rows))) return hr;
        if (rows.empty()) return S_FALSE;
        if (FAILED(hr = FillFolderProps(*store_, rows[0], props))) return hr;
        *enumeration = lists_.Add(SubFolderList{std::move(rows), 1});
        return S_OK;
    }

    STDMETHODIMP GetNextSubFolder(HENUMSTORE enumeration, FOLDERPROPS* props) override {
        HRESULT hr;
        if (qb::ShouldFailHr("GetNextSubFolder", &hr)) return hr;
        SubFolderList* list = lists_.Find(enumeration);
        if (!list) return E_INVALIDARG;
        if (list->position >= list->rows.size()) return S_FALSE;
        return FillFolderProps(*store_, list->rows[list->position++], props);
    }

    STDMETHODIMP GetSubFolderClose(HENUMSTORE enumeration) override {
        return lists_.Close(enumeration) ? S_OK : E_INVALIDARG;
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IStoreNamespace, this}}; }
    struct SubFolderList {
        std::vector<FolderRow> rows;
        size_t position;
    };

    // Makes a new object on each call, even for the same id; the objects share the store but have
    // their own message cursors and notification registrations.
    HRESULT Folder(FOLDERID id, IStoreFolder** folder) {
        return CreateComObject<CStoreFolder>(IID_IStoreFolder, reinterpret_cast<void**>(folder), store_, id);
    }

    std::shared_ptr<Store> store_;
    Handles<SubFolderList> lists_;
};

HRESULT CreateNamespace(REFIID riid, void** ppv) { return CreateComObject<CStoreNamespace>(riid, ppv); }

struct Registration {
    // Runs during static initialization through gRegistration, so the class is registered without
    // any explicit call.
    Registration() { RegisterInprocClass(CLSID_StoreNamespace, &CreateNamespace); }
};
Registration gRegistration;

}  // namespace

}  // namespace qb::mailstore

extern "C" QB_API HRESULT CoFileTimeNow(FILETIME* now) {
    if (!now) return E_INVALIDARG;
    // Takes the time from the current machine's clock, not directly from the host's, and splits it
    // into halves as Ft does.
    ULONGLONG t = qb::Current().NowFileTime();
    now->dwLowDateTime = static_cast<DWORD>(t);
    now->dwHighDateTime = static_cast<DWORD>(t >> 32);
    return S_OK;
}
