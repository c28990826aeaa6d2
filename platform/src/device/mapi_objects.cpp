// Message stores, folders, messages and attachments.
#include "device/mapi_objects.h"

namespace qb::devmapi {

// Puts COM interfaces over the engine's rows: an object here holds an ObjectInfo and a reference
// to the Engine, while the stored data stays in the engine. Calls check their arguments, convert
// between SPropValue and StoredValue, and pass the work on. Opening by entry identifier runs
// through OpenWithin and WrapObject, which picks the class from the row's type. A message, its
// attachments and their streams share the message object's address as owner; a ChangeOwnerScope
// names it around writes, so that the engine can gather them until SaveChanges or the message's
// destructor calls Announce.
const IID IID_QbMapiObject = {0x6a1d93c2, 0x5e0b, 0x4c61, {0x9b, 0x3e, 0x21, 0x7d, 0x84, 0x0f, 0xa5, 0x11}};

namespace {

// IMAPIProp over one engine object; I is the object's interface.
template <class I>
class PropObject : public ComObject<I> {
public:
    // `owner`: the message object whose changes these are (see
    // ChangeOwnerScope); null for stores and folders.
    PropObject(Engine& engine, const ObjectInfo& info, const void* owner = nullptr)
        : engine_(engine), internal_{&engine, info}, owner_(owner) {}

    // The private identifier yields the address of internal_, which is not an interface: the
    // receiver must not Release it, and may use it only while it holds a reference to the object
    // itself. Folder::CopyMessages depends on this to get from a caller's folder pointer to its
    // row.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && riid == IID_QbMapiObject) {
            *ppv = &internal_;  // not counted: for this library's own use
            return S_OK;
        }
        return ComObject<I>::QueryInterface(riid, ppv);
    }

    // Property writes reach the engine as they are made, so nothing is left to write here. The
    // lookup only tells whether the row still exists; what it finds is discarded. Message extends
    // this with the announcement.
    STDMETHODIMP SaveChanges(ULONG) override {
        ObjectInfo now;
        return engine_.Lookup(Info().id, &now) ? S_OK : MAPI_E_OBJECT_DELETED;
    }

    STDMETHODIMP GetProps(LPSPropTagArray lpPropTagArray, ULONG, ULONG* lpcValues, LPSPropValue* lppPropArray) override {
        // Both outputs are required and are cleared before anything can fail, so a failing call
        // leaves a count of 0 and a null array.
        if (!lpcValues || !lppPropArray) return MAPI_E_INVALID_PARAMETER;
        *lpcValues = 0;
        *lppPropArray = nullptr;
        QB_RETURN_IF_INJECTED("IMAPIProp::GetProps");
        std::vector<ULONG> tags = TagsOf(lpPropTagArray);
        std::vector<std::optional<StoredValue>> values;
        // The choice goes by the caller's pointer and not by `tags` being empty: an array of zero
        // tags must not turn into a request for every property.
        HRESULT hr = engine_.GetProps(Info(), lpPropTagArray ? &tags : nullptr, &values);
        if (FAILED(hr)) return hr;
        HRESULT warning;
        hr = BuildPropArray(lpPropTagArray ? &tags : nullptr, values, lpcValues, lppPropArray, &warning);
        // The warning is a success code, so a caller testing with FAILED still uses the array.
        // With two tags asked and one absent, the array has two entries, one of them PT_ERROR, and
        // the result is MAPI_W_ERRORS_RETURNED. `warning` has no initial value and is read only
        // after BuildPropArray succeeded.
        return FAILED(hr) ? hr : warning;
    }

    STDMETHODIMP GetPropList(ULONG, LPSPropTagArray* lppPropTagArray) override {
        if (!lppPropTagArray) return MAPI_E_INVALID_PARAMETER;
        *lppPropTagArray = nullptr;
        std::vector<std::optional<StoredValue>> values;
        HRESULT hr = engine_.GetProps(Info(), nullptr, &values);
        if (FAILED(hr)) return hr;
        void* p;
        // The buffer has room for one tag more than is reported: three values give space for four
        // and a cValues of 3, and an object without values still gets a full structure. The caller
        // frees it with MAPIFreeBuffer.
        hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(values.size() + 1)), &p);
        if (FAILED(hr)) return hr;
        auto* a = static_cast<SPropTagArray*>(p);
        a->cValues = static_cast<ULONG>(values.size());
        // The optional is read without a test. This relies on a read without a tag list returning
        // no empty entries, unlike a read of named tags.
        for (size_t i = 0; i < values.size(); ++i) a->aulPropTag[i] = values[i]->tag;
        *lppPropTagArray = a;
        return S_OK;
    }

    STDMETHODIMP OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG ulFlags, IUnknown** lppUnk) override {
        if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        // A null identifier, IStream and IUnknown all lead to the same stream object; a request
        // for another interface is refused before the property is looked at.
        if (lpiid && *lpiid != IID_IStream && *lpiid != IID_IUnknown) return MAPI_E_INTERFACE_NOT_SUPPORTED;
        QB_RETURN_IF_INJECTED("IMAPIProp::OpenProperty");
        IStream* stream = nullptr;
        // The owner goes along because writes to the stream happen after this call has returned,
        // when no scope of this object is active. The stream needs it to count its writes among
        // the message's changes.
        HRESULT hr = OpenPropStream(engine_, Info(), ulPropTag, ulFlags, OwnerObject(), &stream);
        if (SUCCEEDED(hr)) *lppUnk = stream;
        return hr;
    }

    // Values can be refused in two places, by ToStored here and by the engine. Both kinds end up
    // in one problem list and the call still succeeds; only a failure of the engine call as a
    // whole is returned as an error, and then no problem list is built.
    STDMETHODIMP SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override {
        if (lppProblems) *lppProblems = nullptr;
        if (cValues && !lpPropArray) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IMAPIProp::SetProps");
        std::vector<StoredValue> values;
        // Maps a position in `values` to the caller's position, since values that fail to convert
        // are left out. If the second of three values fails, `index` is {0, 2}.
        std::vector<ULONG> index;
        std::vector<Problem> problems;
        for (ULONG i = 0; i < cValues; ++i) {
            StoredValue v;
            HRESULT hr = ToStored(lpPropArray[i], &v);
            if (FAILED(hr)) {
                problems.push_back(Problem{i, lpPropArray[i].ulPropTag, hr});
                continue;
            }
            values.push_back(std::move(v));
            index.push_back(i);
        }
        std::vector<Problem> more;
        // The scope has to live across the engine call, as the engine learns the owner from the
        // thread and not from a parameter.
        ChangeOwnerScope scope(owner_);
        HRESULT hr = engine_.SetProps(Info(), values, &more);
        if (FAILED(hr)) return hr;
        for (Problem p : more) {
            // The engine counts within the shortened list. With `index` {0, 2}, its problem at 1
            // becomes 2, the caller's third value. Conversion problems were added first, so the
            // final list need not be in index order.
            p.index = index[p.index];
            problems.push_back(p);
        }
        return BuildProblems(problems, lppProblems);
    }

    STDMETHODIMP DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override {
        if (lppProblems) *lppProblems = nullptr;
        if (!lpPropTagArray) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IMAPIProp::DeleteProps");
        std::vector<Problem> problems;
        ChangeOwnerScope scope(owner_);
        // No tag is filtered out in this method, so the engine's problem indexes are passed on
        // without the mapping that SetProps needs.
        HRESULT hr = engine_.DeleteProps(Info(), TagsOf(lpPropTagArray), &problems);
        if (FAILED(hr)) return hr;
        return BuildProblems(problems, lppProblems);
    }

protected:
    const ObjectInfo& Info() const { return internal_.info; }
    // For Message::Create, which learns its row only after construction. The value is replaced in
    // place, so a pointer to internal_ handed out earlier stays good.
    void SetInfo(const ObjectInfo& info) { internal_.info = info; }
    // The message object that a stream of this object belongs to, counted
    // by the stream (null for stores and folders).
    virtual IMessage* OwnerObject() { return nullptr; }

    // Not owned: the engine must be alive for every call that uses this reference. Message's
    // destructor therefore goes through engineLife_ instead.
    Engine& engine_;
    InternalObject internal_;
    // Serves purely as a key and is not dereferenced here. It must be the IMessage address, the
    // same one that attachments and streams pass, or their changes would be filed under different
    // owners.
    const void* owner_;
};

// Opens an entry for a store or folder object. The limit is the store, not the folder: a folder
// can open an object that lies elsewhere in its store. An empty identifier stands for the root
// folder.
HRESULT OpenWithin(Engine& engine, const ObjectInfo& scope, ULONG cb, LPENTRYID eid, LPCIID iid, ULONG* type,
                   IUnknown** out) {
    ObjectInfo o;
    if (!cb || !eid) {
        // The store's root folder: the top of the message tree.
        std::vector<BYTE> root;
        // `scope` may be a folder, so the store's own description is built from its row id. For a
        // folder with id 7 in store 1 this gives id 1 and store 1. The property read from it holds
        // an entry identifier, which is why it goes through Resolve like one from a caller.
        ObjectInfo st{scope.store, scope.store, MAPI_STORE, 0, 0};
        HRESULT hr = engine.ReadProp(st, PR_IPM_SUBTREE_ENTRYID, &root);
        if (FAILED(hr)) return hr;
        hr = engine.Resolve(static_cast<ULONG>(root.size()), root.data(), &o);
        if (FAILED(hr)) return hr;
    } else {
        HRESULT hr = engine.Resolve(cb, eid, &o);
        if (FAILED(hr)) return hr;
        // The identifier may be valid and the object may exist, yet belong to another store; such
        // an object is not reachable from here.
        if (o.store != scope.store) return MAPI_E_INVALID_ENTRYID;
    }
    return WrapObject(engine, o, iid, type, out);
}

// An attachment's changes are its message's: it keeps the message object
// (counted) until it goes.
class Attach final : public PropObject<IAttach> {
public:
    // The counted reference keeps ~Message from running while an attachment is open, so changes
    // made through the attachment still have an owner to announce them. The attachment's own
    // SaveChanges announces nothing; that takes the message's SaveChanges or its end.
    Attach(Engine& engine, const ObjectInfo& info, IMessage* message)
        : PropObject(engine, info, message), message_(message) {
        message_->AddRef();
    }
    // This can be the last reference to the message, in which case its destructor runs here and
    // announces what is outstanding.
    ~Attach() override { message_->Release(); }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IAttachment, this}, {IID_IMAPIProp, this}}; }
    IMessage* OwnerObject() override { return message_; }

    IMessage* message_;
};

// A message object announces what was changed through it when it is saved
// and when it goes.
class Message final : public PropObject<IMessage> {
public:
    // The cast fixes the owner key to the IMessage address, matching the pointer that Attach
    // receives. The life handle is taken now, while the engine is known to exist.
    Message(Engine& engine, const ObjectInfo& info)
        : PropObject(engine, info, static_cast<IMessage*>(this)), engineLife_(engine.Life()) {}
    ~Message() override {
        // The engine may already be gone, so the shared handle is asked and engine_ is left alone.
        // A failed commit cannot be reported from a destructor; callers who need the result must
        // call SaveChanges first.
        if (Engine* engine = engineLife_->load()) engine->Announce(owner_, true);
    }

    // A new message made through this object: its creation and everything
    // written through the object until it is saved or let go are one
    // transaction, announced together.
    HRESULT Create(const ObjectInfo& folder) {
        ObjectInfo m;
        // Batching takes effect from the owner's next call, so it must come before CreateMessage;
        // otherwise the creation would be committed on its own.
        engine_.Batch(owner_);
        ChangeOwnerScope scope(owner_);
        HRESULT hr = engine_.CreateMessage(folder, {}, &m);
        // Until this point the object describes row 0. On failure it stays so, and
        // Folder::CreateMessage releases it without handing it out.
        if (SUCCEEDED(hr)) SetInfo(m);
        return hr;
    }

    STDMETHODIMP SaveChanges(ULONG flags) override {
        HRESULT hr = PropObject::SaveChanges(flags);
        // If the row is gone, nothing is announced here and MAPI_E_OBJECT_DELETED is returned;
        // what was gathered waits for the destructor. Otherwise the answer is Announce's, so
        // success also means that an open batch was committed.
        return SUCCEEDED(hr) ? engine_.Announce(owner_) : hr;
    }
    STDMETHODIMP GetAttachmentTable(ULONG, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        QB_RETURN_IF_INJECTED("IMessage::GetAttachmentTable");
        return OpenTable(engine_, TableKind::Attachments, Info(), lppTable);
    }

    STDMETHODIMP OpenAttach(ULONG num, LPCIID lpInterface, ULONG, LPATTACH* lppAttach) override {
        if (!lppAttach) return MAPI_E_INVALID_PARAMETER;
        *lppAttach = nullptr;
        if (lpInterface && *lpInterface != IID_IAttachment && *lpInterface != IID_IMAPIProp &&
            *lpInterface != IID_IUnknown)
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        QB_RETURN_IF_INJECTED("IMessage::OpenAttach");
        ObjectInfo a;
        // `num` is the attachment number within this message, not a row id. Opening changes
        // nothing, so no owner scope is needed.
        HRESULT hr = engine_.FindAttach(Info(), num, &a);
        if (FAILED(hr)) return hr;
        *lppAttach = new Attach(engine_, a, this);
        return S_OK;
    }

    STDMETHODIMP CreateAttach(LPCIID lpInterface, ULONG, ULONG* lpulNum, LPATTACH* lppAttach) override {
        if (!lppAttach) return MAPI_E_INVALID_PARAMETER;
        *lppAttach = nullptr;
        // Checked before the engine is called, so that a refused interface leaves no new
        // attachment row behind.
        if (lpInterface && *lpInterface != IID_IAttachment && *lpInterface != IID_IMAPIProp &&
            *lpInterface != IID_IUnknown)
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        QB_RETURN_IF_INJECTED("IMessage::CreateAttach");
        ObjectInfo a;
        ChangeOwnerScope scope(owner_);
        HRESULT hr = engine_.CreateAttach(Info(), &a);
        if (FAILED(hr)) return hr;
        // The number was assigned by the engine and is what OpenAttach and DeleteAttach take. A
        // caller that does not want it passes null.
        if (lpulNum) *lpulNum = a.num;
        *lppAttach = new Attach(engine_, a, this);
        return S_OK;
    }

    STDMETHODIMP DeleteAttach(ULONG num, ULONG_PTR, LPVOID, ULONG) override {
        QB_RETURN_IF_INJECTED("IMessage::DeleteAttach");
        ChangeOwnerScope scope(owner_);
        return engine_.DeleteAttach(Info(), num);
    }

    STDMETHODIMP GetRecipientTable(ULONG, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        QB_RETURN_IF_INJECTED("IMessage::GetRecipientTable");
        return OpenTable(engine_, TableKind::Recipients, Info(), lppTable);
    }

    STDMETHODIMP ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override {
        // A null list is accepted only with flags of 0; the engine is then called with no entries
        // at all.
        if (!lpMods && ulFlags != 0) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IMessage::ModifyRecipients");
        std::vector<std::vector<StoredValue>> entries;
        for (ULONG i = 0; lpMods && i < lpMods->cEntries; ++i) {
            const ADRENTRY& e = lpMods->aEntries[i];
            // All entries are read before the engine is called, so a malformed entry late in the
            // list refuses the whole call with no recipient changed.
            if (e.cValues && !e.rgPropVals) return MAPI_E_INVALID_PARAMETER;
            std::vector<StoredValue> values;
            for (ULONG j = 0; j < e.cValues; ++j) {
                StoredValue v;
                // Values the store cannot keep (errors, nulls) are left out.
                if (SUCCEEDED(ToStored(e.rgPropVals[j], &v))) values.push_back(std::move(v));
            }
            // An entry is passed on even when none of its values could be kept, so `entries`
            // matches the caller's list one for one.
            entries.push_back(std::move(values));
        }
        ChangeOwnerScope scope(owner_);
        return engine_.ModifyRecipients(Info(), ulFlags, entries);
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IMessage, this}, {IID_IMAPIProp, this}}; }
    IMessage* OwnerObject() override { return this; }

    // Shared with the engine, so it can still be read after the engine is destroyed; it then holds
    // null.
    std::shared_ptr<std::atomic<Engine*>> engineLife_;
};

// The inherited constructor leaves the owner null, so changes to a folder's own properties belong
// to no message object. Messages made here get their own owner in CreateMessage.
class Folder final : public PropObject<IMAPIFolder> {
public:
    using PropObject::PropObject;
    STDMETHODIMP GetContentsTable(ULONG, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        QB_RETURN_IF_INJECTED("IMAPIFolder::GetContentsTable");
        return OpenTable(engine_, TableKind::Contents, Info(), lppTable);
    }

    STDMETHODIMP GetHierarchyTable(ULONG, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        QB_RETURN_IF_INJECTED("IMAPIFolder::GetHierarchyTable");
        return OpenTable(engine_, TableKind::Hierarchy, Info(), lppTable);
    }

    STDMETHODIMP OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG, ULONG* lpulObjType,
                           IUnknown** lppUnk) override {
        if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        QB_RETURN_IF_INJECTED("IMAPIFolder::OpenEntry");
        return OpenWithin(engine_, Info(), cbEntryID, lpEntryID, lpInterface, lpulObjType, lppUnk);
    }

    STDMETHODIMP CreateMessage(LPCIID lpInterface, ULONG, LPMESSAGE* lppMessage) override {
        if (!lppMessage) return MAPI_E_INVALID_PARAMETER;
        *lppMessage = nullptr;
        if (lpInterface && *lpInterface != IID_IMessage && *lpInterface != IID_IMAPIProp &&
            *lpInterface != IID_IUnknown)
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        QB_RETURN_IF_INJECTED("IMAPIFolder::CreateMessage");
        // The object has to exist before its row does, because its address is the key under which
        // the batch is opened. It starts with an empty ObjectInfo that Create fills in.
        auto* message = new Message(engine_, ObjectInfo{});
        HRESULT hr = message->Create(Info());
        if (FAILED(hr)) {
            // Releasing runs the destructor, whose Announce also ends the batching that Create had
            // asked for.
            message->Release();
            return hr;
        }
        *lppMessage = message;
        return S_OK;
    }

    STDMETHODIMP CopyMessages(LPENTRYLIST lpMsgList, LPCIID, LPVOID lpDestFolder, ULONG_PTR, LPVOID,
                              ULONG ulFlags) override {
        if (!lpMsgList || !lpDestFolder || (lpMsgList->cValues && !lpMsgList->lpbin))
            return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IMAPIFolder::CopyMessages");
        InternalObject* dest = nullptr;
        // The destination must be one of this library's objects and belong to the same engine: row
        // ids mean nothing in another machine's database. `dest` is borrowed from the caller's
        // folder and is not released.
        if (FAILED(static_cast<IUnknown*>(lpDestFolder)->QueryInterface(IID_QbMapiObject, reinterpret_cast<void**>(&dest))) ||
            !dest || dest->engine != &engine_)
            return MAPI_E_INVALID_PARAMETER;
        std::vector<ObjectInfo> messages;
        bool partial = false;
        if (!Collect(lpMsgList, &messages)) partial = true;
        // Identifiers that could not be resolved do not stop the rest. With three listed and one
        // unknown, two are passed on, and a success becomes MAPI_W_PARTIAL_COMPLETION below. A
        // failure of the engine is returned unchanged.
        HRESULT hr = engine_.CopyMessages(Info(), messages, dest->info, (ulFlags & MESSAGE_MOVE) != 0, nullptr);
        return SUCCEEDED(hr) && partial ? MAPI_W_PARTIAL_COMPLETION : hr;
    }

    STDMETHODIMP DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR, LPVOID, ULONG) override {
        if (!lpMsgList || (lpMsgList->cValues && !lpMsgList->lpbin)) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IMAPIFolder::DeleteMessages");
        std::vector<ObjectInfo> messages;
        bool partial = !Collect(lpMsgList, &messages);
        // Whether a resolved message lies in this folder is left to the engine, which gets the
        // folder along with the list.
        HRESULT hr = engine_.DeleteMessages(Info(), messages);
        return SUCCEEDED(hr) && partial ? MAPI_W_PARTIAL_COMPLETION : hr;
    }

    STDMETHODIMP CreateFolder(ULONG ulFolderType, LPWSTR lpszFolderName, LPWSTR lpszFolderComment, LPCIID lpInterface,
                              ULONG ulFlags, LPMAPIFOLDER* lppFolder) override {
        if (!lppFolder || !lpszFolderName || !*lpszFolderName) return MAPI_E_INVALID_PARAMETER;
        *lppFolder = nullptr;
        if (ulFolderType != FOLDER_GENERIC) return MAPI_E_INVALID_PARAMETER;
        if (lpInterface && *lpInterface != IID_IMAPIFolder && *lpInterface != IID_IUnknown)
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        QB_RETURN_IF_INJECTED("IMAPIFolder::CreateFolder");
        ObjectInfo f;
        // A null comment is passed as empty text, since the engine takes string views. With
        // OPEN_IF_EXISTS the row returned may be an existing folder; it is wrapped just like a new
        // one.
        HRESULT hr = engine_.CreateFolder(Info(), lpszFolderName, lpszFolderComment ? lpszFolderComment : u"",
                                          (ulFlags & OPEN_IF_EXISTS) != 0, &f);
        if (FAILED(hr)) return hr;
        *lppFolder = new Folder(engine_, f);
        return S_OK;
    }

    STDMETHODIMP DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR, LPVOID, ULONG ulFlags) override {
        QB_RETURN_IF_INJECTED("IMAPIFolder::DeleteFolder");
        ObjectInfo f;
        HRESULT hr = engine_.Resolve(cbEntryID, lpEntryID, &f);
        if (FAILED(hr)) return hr;
        // Resolve accepts any existing object, so both descriptions are handed over and the engine
        // can judge how they relate.
        return engine_.DeleteFolder(Info(), f, ulFlags);
    }

private:
    ComInterfaces InterfaceTable() override {
        return {{IID_IMAPIFolder, this}, {IID_IMAPIContainer, this}, {IID_IMAPIProp, this}};
    }

    // Resolves the listed messages; false when some could not be.
    bool Collect(LPENTRYLIST list, std::vector<ObjectInfo>* out) {
        bool all = true;
        for (ULONG i = 0; i < list->cValues; ++i) {
            ObjectInfo m;
            // List order and repeated entries are kept. A failed entry is skipped and the loop
            // goes on, so `out` can be shorter than the list, or empty.
            if (SUCCEEDED(engine_.Resolve(list->lpbin[i].cb, list->lpbin[i].lpb, &m)))
                out->push_back(m);
            else
                all = false;
        }
        return all;
    }
};

class MsgStore final : public PropObject<IMsgStore> {
public:
    using PropObject::PropObject;
    // Registrations made through this object end with it: a client must keep the store open for as
    // long as it wants its sink called.
    ~MsgStore() override { engine_.Notifications().RemoveOwner(this); }

    STDMETHODIMP Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                        ULONG* lpulConnection) override {
        if (!lpAdviseSink || !lpulConnection || !ulEventMask) return MAPI_E_INVALID_PARAMETER;
        *lpulConnection = 0;
        QB_RETURN_IF_INJECTED("IMsgStore::Advise");
        // Passing this store's row id confines the registration to it, and `this` is the owner
        // that the destructor later removes by.
        return AdviseSink(engine_, Info().store, cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, this,
                          lpulConnection);
    }

    STDMETHODIMP Unadvise(ULONG ulConnection) override {
        // Remove waits for a sink call in flight, except when called from within it. A caller must
        // therefore not hold a lock that its sink needs, or both would wait forever.
        return engine_.Notifications().Remove(ulConnection) ? S_OK : MAPI_E_NOT_FOUND;
    }

    STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG,
                                 ULONG* lpulResult) override {
        if (!lpulResult) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IMsgStore::CompareEntryIDs");
        bool equal = false;
        HRESULT hr = engine_.Compare(cb1, e1, cb2, e2, &equal);
        // The result is written only on success; after a failure the caller's variable keeps its
        // old value.
        if (SUCCEEDED(hr)) *lpulResult = equal ? TRUE : FALSE;
        return hr;
    }

    STDMETHODIMP OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG, ULONG* lpulObjType,
                           IUnknown** lppUnk) override {
        if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        QB_RETURN_IF_INJECTED("IMsgStore::OpenEntry");
        return OpenWithin(engine_, Info(), cbEntryID, lpEntryID, lpInterface, lpulObjType, lppUnk);
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IMsgStore, this}, {IID_IMAPIProp, this}}; }
};

}  // namespace

// Registers a sink for one of three ranges. Without an entry identifier it is all of `scope`,
// where 0 means every store; with a store's identifier it is that store; with another object's it
// is that object and its children.
HRESULT AdviseSink(Engine& engine, ULONGLONG scope, ULONG cbEntryID, LPENTRYID lpEntryID, ULONG mask,
                   LPMAPIADVISESINK sink, const void* owner, ULONG* connection) {
    Notifier::Registration r;
    r.store = scope;
    if (cbEntryID && lpEntryID) {
        ObjectInfo o;
        HRESULT hr = engine.Resolve(cbEntryID, lpEntryID, &o);
        if (FAILED(hr)) return hr;
        // A scope of 0 accepts an object of any store, and the next line then narrows the
        // registration to that store.
        if (scope && o.store != scope) return MAPI_E_INVALID_ENTRYID;
        r.store = o.store;
        // Object 0 means the whole store, so a store's row id is not put here. A folder with row
        // 12 in store 3 gives store 3, object 12; store 3 itself gives store 3, object 0.
        if (o.type != MAPI_STORE) r.object = o.id;
    }
    r.mask = mask;
    r.sink = sink;
    r.owner = owner;
    *connection = engine.Notifications().Add(r);
    return S_OK;
}

// Makes a new COM object for a row on each call, so two openings of one message give two objects
// that gather their changes separately. `objType` and `out` are written only on success.
HRESULT WrapObject(Engine& engine, const ObjectInfo& o, LPCIID lpInterface, ULONG* objType, IUnknown** out) {
    IUnknown* object = nullptr;
    switch (o.type) {
    case MAPI_STORE:
        object = static_cast<IMsgStore*>(new MsgStore(engine, o));
        break;
    case MAPI_FOLDER:
        object = static_cast<IMAPIFolder*>(new Folder(engine, o));
        break;
    case MAPI_MESSAGE:
        // Opened this way, a message is not batched: Batch is called only by Message::Create. Its
        // writes commit one by one, though their notifications still wait for Announce.
        object = static_cast<IMessage*>(new Message(engine, o));
        break;
    // Attachments and recipients are reached through their message and not by entry identifier.
    default:
        return MAPI_E_INVALID_ENTRYID;
    }
    if (lpInterface) {
        void* asked = nullptr;
        HRESULT hr = object->QueryInterface(*lpInterface, &asked);
        // QueryInterface has added its own reference, so the one from creation is dropped. If the
        // interface was refused, this was the only reference and the object is destroyed.
        object->Release();
        if (FAILED(hr)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
        // `asked` points to the requested interface, not necessarily to IUnknown; the cast works
        // because a COM interface begins with the IUnknown methods.
        object = static_cast<IUnknown*>(asked);
    }
    if (objType) *objType = o.type;
    *out = object;
    return S_OK;
}

}  // namespace qb::devmapi
