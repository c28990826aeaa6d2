/*
 * Reads the message-store table row by row for a caller's visitor, which picks values out with
 * checked column accessors.
 */
#include "StoreTable.h"

#include "RowSetHolder.h"

HRESULT WalkStoreTable(IMAPISession* session, const SPropTagArray* columns,
                       const std::function<bool(const SRow& row)>& visit) {
    if (!session) return E_POINTER;
    LPMAPITABLE table = nullptr;
    HRESULT hr = session->GetMsgStoresTable(MAPI_UNICODE, &table);
    if (FAILED(hr)) return hr;
    hr = table->SetColumns(const_cast<LPSPropTagArray>(columns), 0);
    if (SUCCEEDED(hr)) {
        for (;;) {
            CRowSetHolder rows;
            // A failed read ends the walk like the last row does; hr keeps the success of
            // SetColumns, so callers cannot tell them apart.
            if (FAILED(table->QueryRows(1, 0, &rows)) || !rows.Get() || rows->cRows == 0) break;
            if (!visit(rows->aRow[0])) break;
        }
    }
    table->Release();
    return hr;
}

LPCWSTR RowText(const SRow& row, ULONG column, ULONG tag) {
    if (column >= row.cValues) return nullptr;
    const SPropValue& v = row.lpProps[column];
    // MAPI marks an unavailable property with an error type in its tag, so the comparison keeps
    // the union from being misread.
    return v.ulPropTag == tag ? v.Value.lpszW : nullptr;
}

SBinary RowBinary(const SRow& row, ULONG column, ULONG tag) {
    if (column >= row.cValues || row.lpProps[column].ulPropTag != tag) return SBinary{0, nullptr};
    return row.lpProps[column].Value.bin;
}
