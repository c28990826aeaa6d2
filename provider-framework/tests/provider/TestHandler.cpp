/*
 * Turns a memo into a packet of tagged properties and back again. GetPacket reads the item named
 * by the read setup from the registry and packs it whole into one packet. SetPacket walks a
 * received packet and writes its text to the memo named by the write setup, or to a new memo when
 * the flags ask for one. Both need their setup structure in place before the call.
 */
#include "TestHandler.h"

#include "TestItem.h"
#include "TestMemos.h"
#include "TestProviderIds.h"

#include <AnsiString.h>
#include <Folder.h>

#include <memory>
#include <new>
#include <string>

namespace {
LONG volatile g_cLiveHandlers = 0;
}

CTestHandler::CTestHandler() { InterlockedIncrement(&g_cLiveHandlers); }

CTestHandler::~CTestHandler() { InterlockedDecrement(&g_cLiveHandlers); }

// Exchanging 0 for 0 leaves the counter as it is, so this serves as an atomic read.
LONG CTestHandler::LiveCount() { return InterlockedCompareExchange(&g_cLiveHandlers, 0, 0); }

STDMETHODIMP CTestHandler::GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) {
    if (!lppbData || !pcbData) return E_POINTER;
    CTestItem* pItem = m_pReadSetup ? static_cast<CTestItem*>(CItem::FromHandle(m_pReadSetup->hItem)) : nullptr;
    if (!pItem) return E_UNEXPECTED;
    MemoRecord memo;
    if (!ReadMemo(pItem->m_dwId, &memo)) return SYNC_E_PACKET_FAILED;
    if (!ResetPacket(&m_Packet, cbRecommend)) return E_OUTOFMEMORY;

    // Length -1 makes the count include the terminator, so "Hi" gives 3. If the conversion fails,
    // the buffer holds a lone terminator and the memo travels as empty text.
    const int cch = MultiByteToWideChar(CP_ACP, 0, memo.strText.c_str(), -1, nullptr, 0);
    std::u16string text(cch > 0 ? static_cast<size_t>(cch) : 1, u'\0');
    if (cch > 0) MultiByteToWideChar(CP_ACP, 0, memo.strText.c_str(), -1, text.data(), cch);
    HRESULT hr = AppendProperty(&m_Packet, TEST_TAG_TEXT, text.c_str());
    if (SUCCEEDED(hr)) hr = AppendProperty(&m_Packet, TEST_TAG_STAMP, &memo.dwStamp);
    if (FAILED(hr)) return SYNC_E_PACKET_FAILED;
    *lppbData = m_Packet.m_pStart;
    *pcbData = PacketSize(&m_Packet);
    // The caller gets a pointer into m_Packet, not a copy, so the packet must stay untouched while
    // the data is in use.
    return RWRN_LAST_PACKET;
}

STDMETHODIMP CTestHandler::SetPacket(LPBYTE lpbData, DWORD cbData) {
    if (!m_pWriteSetup) return E_UNEXPECTED;
    std::unique_ptr<char[]> text;
    // Only the text tag is acted on. The sender's stamp is ignored, because WriteMemo derives the
    // stamp from the local key.
    for (const auto& [tag, value] : CPacketWalk(lpbData, cbData)) {
        if (tag == TEST_TAG_TEXT) {
            // The text may sit unaligned inside the packet: copy it out unit
            // by unit first.
            std::u16string wide;
            for (const BYTE* p = static_cast<const BYTE*>(value); PacketReadU16(p); p += 2)
                wide.push_back(static_cast<char16_t>(PacketReadU16(p)));
            if (wide.empty())
                text.reset(new (std::nothrow) char[1]{});  // ToAnsiString has no empty text
            else
                text.reset(ToAnsiString(wide.c_str(), nullptr, -1));
            if (!text) return E_OUTOFMEMORY;
        }
    }
    // A packet without a text property is refused before anything is written.
    if (!text) return SYNC_E_PACKET_FAILED;

    CFolder* pFolder = CFolder::FromHandle(m_pWriteSetup->hFolder);
    if (m_pWriteSetup->dwFlags & RSF_NEW_OBJECT) {
        const DWORD id = NextMemoId();
        DWORD stamp = 0;
        HRESULT hr = WriteMemo(id, text.get(), &stamp);
        if (FAILED(hr)) return hr;
        CTestItem* pItem = new (std::nothrow) CTestItem(pFolder ? pFolder->GetOwner() : nullptr, id, stamp);
        if (!pItem) return E_OUTOFMEMORY;
        m_pWriteSetup->hItem = pItem->Handle();
        return S_OK;
    }
    CTestItem* pItem = static_cast<CTestItem*>(CItem::FromHandle(m_pWriteSetup->hItem));
    if (!pItem) return E_UNEXPECTED;
    // The new stamp goes straight into the item, so IsItemChanged does not take this write for a
    // later change.
    return WriteMemo(pItem->m_dwId, text.get(), &pItem->m_dwStamp);
}

STDMETHODIMP CTestHandler::DeleteObj(PREPLSETUP pSetup) {
    CTestItem* pItem = pSetup ? static_cast<CTestItem*>(CItem::FromHandle(pSetup->hItem)) : nullptr;
    if (!pItem) return E_UNEXPECTED;
    DeleteMemo(pItem->m_dwId);
    return S_OK;
}
