// A contact packet from the desktop applied to an item: only a whole packet
// is applied, and every value the reader hands the item lies inside the
// packet. The item is a stand-in that looks at every value it is given.
#include "PimPacket.h"
#include "fuzz_packet.h"

#include <cstring>
#include <vector>

namespace {

// Lives on the stack of the fuzz entry point for one input. SetProps is where packet data gets
// read; the other methods give fixed answers or an empty stream.
class CCheckingItem : public IItem {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constant because the item is a local variable: Release must not delete it.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetProps(const CEPROPID*, ULONG, WORD, CEPROPVAL**, ULONG*, HANDLE) override { return E_NOTIMPL; }
    STDMETHODIMP SetProps(ULONG, WORD count, CEPROPVAL* vals) override {
        for (WORD i = 0; i < count; ++i) {
            // A deletion entry names a property to remove, so its value is not read.
            if (vals[i].wFlags & CEDB_PROPDELETE) continue;
            if (TypeFromPropID(vals[i].propid) == CEVT_LPWSTR) {
                // Walks to the terminating zero, so a string without one inside the packet runs
                // off the exactly sized buffer. "Ann" adds 3 to the total.
                size_t n = 0;
                while (vals[i].val.lpwstr[n]) ++n;
                m_seen += n;
            }
        }
        return S_OK;
    }
    STDMETHODIMP Save() override { return S_OK; }
    STDMETHODIMP Delete() override { return S_OK; }
    // Each call makes a new empty stream, and the caller owns the reference.
    STDMETHODIMP OpenProperty(CEPROPID, DWORD, IStream** stream) override {
        *stream = SHCreateMemStream(nullptr, 0);
        return *stream ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP get_Oid(CEOID* oid) override {
        *oid = 0;
        return S_OK;
    }
    STDMETHODIMP get_DefaultItemType(int* type) override {
        *type = olContactItem;
        return S_OK;
    }

private:
    size_t m_seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader points into this buffer, so it must stay alive and unresized until ParseItem
    // returns.
    std::vector<BYTE> packet;
    CPacketReader reader;
    if (!BeginFuzzPacket(data, size, packet, reader)) return 0;
    CCheckingItem item;
    DWORD echoes = 0;
    HRESULT saved = E_FAIL;
    // Parsing goes on from the second property. The first one's value was not checked, so every
    // accepted packet is parsed as a contact.
    ParseItem(&item, ITEMKIND_CONTACT, g_ContactTags, &reader, &echoes, &saved);
    return 0;
}
