// The packet keeper as a desktop provider on the framework: its store, its
// one folder, its items (an id and the stamp of the packet last seen), its
// object handler and the library's exports.
#include "DayvexKeeper.h"

#include <Folder.h>
#include <Item.h>
#include <ObjHandler.h>
#include <ObjectBytes.h>
#include <PimSync.h>
#include <ProviderModule.h>
#include <ProviderRegistration.h>
#include <Store.h>

#include <cstring>
#include <deque>
#include <new>

namespace {

// Stores calendar packets for a desktop sync framework and answers its questions about them.
// CKeeperStore creates the one folder type and the items; the folder lists the kept packets as
// items, each just an id and a stamp, and the handler moves the packet bytes. The packets
// themselves stay in the keep, reached by id through ReadKeptPacket, WriteKeptPacket and
// DeleteKeptPacket. Change detection rests on the stamp: an item whose stamp differs from that of
// its kept packet counts as changed. The exported functions pass the store's factory and one
// registration record to the framework.
class CKeeperItem : public CItem {
public:
    // Id and stamp default to 0 for the blank items NewObjectOfKind makes; BytesToObject or
    // CopyObject can fill them in afterwards.
    explicit CKeeperItem(CStore* pOwner, DWORD dwId = 0, DWORD dwStamp = 0)
        : CItem(pOwner), m_dwId(dwId), m_dwStamp(dwStamp) {}

    UINT GetObjKind() override { return KEEPER_KIND_ITEM; }
    UINT ObjectToBytes(LPBYTE lpb) override {
        // With a null buffer nothing is written and only the size needed is returned, so a caller
        // can measure before it allocates.
        if (lpb) {
            WriteObjectHeader(lpb, KEEPER_KIND_ITEM);
            PutObjectU32(lpb + OBJECT_BYTES_HEADER, m_dwId);
            PutObjectU32(lpb + OBJECT_BYTES_HEADER + 4, m_dwStamp);
        }
        return OBJECT_BYTES_HEADER + 8;
    }
    HRESULT BytesToObject(const BYTE* lpb, UINT cb) override {
        // Here cb counts the two numbers without the header: ObjectToBytes reports
        // OBJECT_BYTES_HEADER + 8, this accepts exactly 8. A field added to one must be added to
        // the other, and both sizes changed.
        if (cb != 8) return E_INVALIDARG;
        m_dwId = GetObjectU32(lpb);
        m_dwStamp = GetObjectU32(lpb + 4);
        return S_OK;
    }
    void FreeObject() override { delete this; }
    BOOL CopyObject(CReplObject* pSource) override {
        // The cast is unchecked, so the source must be a CKeeperItem. The owner is copied along
        // with the id and stamp.
        const CKeeperItem* pItem = static_cast<CKeeperItem*>(pSource);
        m_pOwner = pItem->m_pOwner;
        m_dwId = pItem->m_dwId;
        m_dwStamp = pItem->m_dwStamp;
        return TRUE;
    }
    int CompareItem(CItem* pOther) override {
        const DWORD other = static_cast<CKeeperItem*>(pOther)->m_dwId;
        // Only the id decides identity; an edited packet has a new stamp but must still match its
        // item. The ids are compared, not subtracted, because they are unsigned: 1 minus
        // 0xFFFFFFFF wraps to 2 and would order the smaller id last.
        return m_dwId < other ? -1 : (m_dwId > other ? 1 : 0);
    }

    DWORD m_dwId;
    DWORD m_dwStamp;
};

CKeeperItem* AsKept(CItem* pItem) { return static_cast<CKeeperItem*>(pItem); }
CKeeperItem* KeptOf(HREPLITEM hItem) { return AsKept(CItem::FromHandle(hItem)); }

// A packet the device's type can read starts with the item's kind: an
// appointment or a task.
bool IsItemPacket(const BYTE* pb, DWORD cb) {
    CPacketWalk walk(pb, cb);
    // Only the first record is looked at: an empty packet, or one that has its kind further on, is
    // refused.
    if (!walk.Next() || walk.Current().tag != PKT_ITEM_KIND) return false;
    const DWORD kind = PacketReadU32(walk.Current().value);
    return kind == 1 || kind == 2;
}

// The handler hands out a kept packet as it is and keeps what it is given.
class CKeeperHandler : public CObjHandler {
public:
    // The pointer handed out refers to m_sent, so it holds only until the next GetPacket or the
    // end of the handler; the caller must not free it.
    STDMETHOD(GetPacket)(LPBYTE* lppbData, DWORD* pcbData, DWORD) override {
        if (!lppbData || !pcbData) return E_POINTER;
        CKeeperItem* pItem = m_pReadSetup ? KeptOf(m_pReadSetup->hItem) : nullptr;
        if (!pItem) return E_UNEXPECTED;
        KeptPacket kept;
        if (!ReadKeptPacket(pItem->m_dwId, &kept) || kept.packet.empty()) return SYNC_E_PACKET_FAILED;
        // One the desktop's form cannot hold goes as it is kept.
        if (FAILED(DesktopFormOf(kept.packet, &m_sent))) m_sent = std::move(kept.packet);
        *lppbData = m_sent.data();
        *pcbData = static_cast<DWORD>(m_sent.size());
        // A packet goes out whole in one call, so the first is also the last.
        return RWRN_LAST_PACKET;
    }
    STDMETHOD(SetPacket)(LPBYTE lpbData, DWORD cbData) override {
        if (!m_pWriteSetup) return E_UNEXPECTED;
        if (!lpbData || !IsItemPacket(lpbData, cbData)) return SYNC_E_PACKET_FAILED;
        KeptPacket kept;
        // Two cases: a new object gets a packet and an item of its own, otherwise the packet of
        // the item in hItem is overwritten under its existing id.
        if (m_pWriteSetup->dwFlags & RSF_NEW_OBJECT) {
            if ((m_pWriteSetup->dwFlags & RSF_CHECK_DUPLICATES) && FindKeptDuplicate(lpbData, cbData)) {
                // The item is here already: nothing is stored.
                m_pWriteSetup->dwFlags |= RSF_DUPLICATE_OBJECT;
                // A failure code although nothing went wrong: the flag set above tells a duplicate
                // from a real error, and hItem is left untouched.
                return SYNC_E_ITEM_NOT_KEPT;
            }
            // Id 0 stands for a packet not kept yet; the id and stamp it was given come back in
            // kept and go into the new item.
            HRESULT hr = WriteKeptPacket(0, lpbData, cbData, &kept);
            if (FAILED(hr)) return hr;
            CFolder* pFolder = CFolder::FromHandle(m_pWriteSetup->hFolder);
            CKeeperItem* pItem =
                new (std::nothrow) CKeeperItem(pFolder ? pFolder->GetOwner() : nullptr, kept.dwId, kept.dwStamp);
            if (!pItem) {
                // Without an item no handle can be returned, so the packet just written is taken
                // out again rather than left behind unreported.
                DeleteKeptPacket(kept.dwId);
                return E_OUTOFMEMORY;
            }
            m_pWriteSetup->hItem = pItem->Handle();
            return S_OK;
        }
        CKeeperItem* pItem = KeptOf(m_pWriteSetup->hItem);
        if (!pItem) return E_UNEXPECTED;
        HRESULT hr = WriteKeptPacket(pItem->m_dwId, lpbData, cbData, &kept);
        // The item takes the stamp of this write; with the old one, IsItemChanged would report the
        // packet just received as a change.
        if (SUCCEEDED(hr)) pItem->m_dwStamp = kept.dwStamp;
        return hr;
    }
    STDMETHOD(DeleteObj)(PREPLSETUP pSetup) override {
        CKeeperItem* pItem = pSetup ? KeptOf(pSetup->hItem) : nullptr;
        if (!pItem) return E_UNEXPECTED;
        KeptPacket kept;
        // Deleting twice succeeds, since the wanted state is already reached.
        if (!ReadKeptPacket(pItem->m_dwId, &kept)) return S_OK;  // already gone
        return DeleteKeptPacket(pItem->m_dwId);
    }

private:
    std::vector<BYTE> m_sent;  // the packet GetPacket handed out, until the next
};

// Cuts text that is too long and always ends it: with cch 8, "Calendar item" becomes "Calenda" and
// a terminator. cch must be at least 1; callers pass sizeof, which is right only for char arrays,
// not pointers.
void CopyText(char* field, size_t cch, const char* text) {
    std::strncpy(field, text, cch - 1);
    field[cch - 1] = '\0';
}

class CKeeperFolder : public CFolder {
public:
    explicit CKeeperFolder(CStore* pOwner) : CFolder(pOwner) {}
    ~CKeeperFolder() override {
        // Items still queued belong to the folder; those handed out have left the queue and are
        // not touched.
        for (CKeeperItem* pItem : m_pending) delete pItem;
    }

    HRESULT Open() override {
        CKeeperHandler* pHandler = new (std::nothrow) CKeeperHandler();
        SetObjHandler(pHandler);
        if (!pHandler) return E_OUTOFMEMORY;
        // The storage has its identity before the manager asks for it.
        return EnsureKeptStore();
    }
    UINT GetObjKind() override { return KEEPER_KIND_FOLDER; }
    UINT ObjectToBytes(LPBYTE lpb) override {
        // A folder has no data beyond its header, which is why BytesToObject ignores its input.
        if (lpb) WriteObjectHeader(lpb, KEEPER_KIND_FOLDER);
        return OBJECT_BYTES_HEADER;
    }
    HRESULT BytesToObject(const BYTE*, UINT) override { return S_OK; }
    void FreeObject() override { delete this; }
    BOOL CopyObject(CReplObject*) override { return FALSE; }

    LPCSTR GetObjType() override { return KEEPER_OBJTYPE; }
    HRESULT FindFirstItem(HREPLITEM* phItem, BOOL* pfExist) override {
        // The whole list is taken at once, so packets written during the enumeration don't appear
        // in it.
        for (const KeptPacket& kept : ListKeptPackets()) {
            CKeeperItem* pItem = new (std::nothrow) CKeeperItem(m_pOwner, kept.dwId, kept.dwStamp);
            if (!pItem) return E_OUTOFMEMORY;
            m_pending.push_back(pItem);
        }
        return FindNextItem(phItem, pfExist);
    }
    HRESULT FindNextItem(HREPLITEM* phItem, BOOL* pfExist) override {
        CKeeperItem* pItem = nullptr;
        if (!m_pending.empty()) {
            pItem = m_pending.front();
            m_pending.pop_front();
        }
        // The end of the list is no error: S_OK with a null handle and FALSE.
        if (phItem) *phItem = pItem ? pItem->Handle() : nullptr;
        if (pfExist) *pfExist = pItem ? TRUE : FALSE;
        // With nowhere to put the handle nobody would own the item, so it is freed here.
        if (pItem && !phItem) delete pItem;
        return S_OK;
    }
    HRESULT FindItemClose() override { return S_OK; }
    HRESULT IsValidObject(CItem* pItem) override {
        KeptPacket kept;
        // The condition groups as (no item, or its packet can be read): a null item counts as
        // valid.
        return !pItem || ReadKeptPacket(AsKept(pItem)->m_dwId, &kept) ? S_OK : SYNC_E_OBJECT_GONE;
    }
    BOOL IsFolderChanged() override { return TakeChanged() ? TRUE : FALSE; }
    BOOL IsItemChanged(CItem* pItem, CItem* pItemComp) override {
        if (!pItem) return FALSE;
        // Given two items, their stamps are compared without reading the keep. Any difference
        // counts, not just a higher stamp.
        if (pItemComp) return AsKept(pItem)->m_dwStamp != AsKept(pItemComp)->m_dwStamp;
        KeptPacket kept;
        // A packet that can no longer be read counts as changed, so a deletion is noticed too.
        return !ReadKeptPacket(AsKept(pItem)->m_dwId, &kept) || kept.dwStamp != AsKept(pItem)->m_dwStamp;
    }
    BOOL IsItemReplicated(CItem*) override { return TRUE; }
    // Marks the item as up to date, with the source's stamp or, without a source, the one in the
    // keep. If the packet is gone the old stamp stays.
    void UpdateItem(CItem* pItemDst, CItem* pItemSrc) override {
        if (!pItemDst) return;
        KeptPacket kept;
        if (pItemSrc)
            AsKept(pItemDst)->m_dwStamp = AsKept(pItemSrc)->m_dwStamp;
        else if (ReadKeptPacket(AsKept(pItemDst)->m_dwId, &kept))
            AsKept(pItemDst)->m_dwStamp = kept.dwStamp;
    }
    HRESULT GetConflictInfo(PCONFINFO pConfInfo) override {
        CopyText(pConfInfo->szLocalName, sizeof pConfInfo->szLocalName, KEEPER_OBJTYPE);
        CopyText(pConfInfo->szRemoteName, sizeof pConfInfo->szRemoteName, KEEPER_OBJTYPE);
        return S_OK;
    }
    HRESULT GetObjTypeUIData(POBJUIDATA pData) override {
        CopyText(pData->szSyncText, sizeof pData->szSyncText, KEEPER_STORE_DESC);
        CopyText(pData->szTypeText, sizeof pData->szTypeText, "Calendar item");
        CopyText(pData->szPlTypeText, sizeof pData->szPlTypeText, "Calendar items");
        return S_OK;
    }
    HRESULT ActivateDialog(UINT, HWND, IEnumReplItem*) override { return E_NOTIMPL; }
    HRESULT RemoveDuplicates(UINT) override { return E_NOTIMPL; }

private:
    std::deque<CKeeperItem*> m_pending;  // enumerated, not yet handed out
};

class CKeeperStore : public CStore {
public:
    static CStore* Create() { return new (std::nothrow) CKeeperStore(); }

protected:
    const LPCSTR* GetObjectTypes(UINT* pcTypes) const override {
        // Static because the caller gets a pointer to the array, which must outlive the call.
        static const LPCSTR kTypes[] = {KEEPER_OBJTYPE};
        *pcTypes = 1;
        return kTypes;
    }
    CFolder* NewFolder(LPCSTR) override { return new (std::nothrow) CKeeperFolder(this); }
    CReplObject* NewObjectOfKind(UINT uKind) override {
        if (uKind == KEEPER_KIND_ITEM) return new (std::nothrow) CKeeperItem(this);
        if (uKind == KEEPER_KIND_FOLDER) return new (std::nothrow) CKeeperFolder(this);
        // Null means an unknown kind here, but also a failed allocation above.
        return nullptr;
    }
    LPCSTR GetProgId() const override { return KEEPER_PROGID; }
    LPCSTR GetStoreDescription() const override { return KEEPER_STORE_DESC; }
    LPCSTR GetUIName() const override { return KEEPER_STORE_DESC; }
    LPCSTR GetStoreIdentifier() const override { return KEEPER_STORE_DESC; }
    HRESULT InitializeChecks() override { return S_OK; }
    void TestTypeEnabled(LPCSTR) override {}
};

// No resource strings and no program icon: the keeper is a harness stand-in.
const PROVIDERREGISTRATION kRegistration = {KEEPER_CLSID_TEXT, KEEPER_PROGID, KEEPER_STORE_DESC, KEEPER_OBJTYPE, 0, 0, 0,
                                            "Software\\Quillbridge\\DayvexKeeper\\NoProgram"};

}  // namespace

QB_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) { return ModuleDllMain(hInstance, dwReason); }

QB_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    // The factory is passed, not a store: Create returns null when memory runs out instead of
    // throwing across the library's boundary.
    return ModuleGetClassObject(clsid, riid, ppv, CKeeperStore::Create);
}

QB_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

QB_EXPORT HRESULT DllRegisterServer() { return RegisterProvider(kRegistration); }

// Uses the same record as DllRegisterServer, so both work from identical values.
QB_EXPORT HRESULT DllUnregisterServer() { return UnregisterProvider(kRegistration); }
