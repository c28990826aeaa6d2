// Walking the device's message-store table, as the setup library and the
// account tool do: one row at a time with the columns they ask for.
#pragma once

#include <device/mapi.h>

#include <functional>

// Opens the message-store table (MAPI_UNICODE) with `columns` and hands each
// row to `visit` until it answers false, a read fails or no row is left.
// The failure of opening the table or setting its columns is answered.
HRESULT WalkStoreTable(IMAPISession* session, const SPropTagArray* columns,
                       const std::function<bool(const SRow& row)>& visit);

// The Unicode text of a row's column, or NULL when the column holds none.
LPCWSTR RowText(const SRow& row, ULONG column, ULONG tag);
// The bytes of a row's binary column (cb 0 and NULL when it holds none).
SBinary RowBinary(const SRow& row, ULONG column, ULONG tag);
