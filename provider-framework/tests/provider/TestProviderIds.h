// Names and numbers of the test provider, shared with its tests and the
// harness that seeds its data.
//
// Its data lives in the desktop registry, under HKEY_CURRENT_USER
// "Software\Quillbridge\TestMemos":
//   "StoreId"       REG_SZ  the store identifier (empty when missing)
//   "Refuse"        DWORD   non-zero: Initialize refuses
//   "TypeConflict"  DWORD   non-zero: the enabled-type test sets status bit 2
//   "Duplicates"    DWORD   non-zero: RemoveDuplicates finds duplicates
//   "NotifyMemo"    DWORD   a memo id: IsFolderChanged reports that memo to
//                           the manager with OnItemNotify(RNC_MODIFIED)
//   Items\<id>      one key per memo (decimal id): "Text" REG_SZ, "Stamp"
//                   DWORD (bumped on every change), "Hidden" DWORD (non-zero:
//                   not replicated)
// Partnership values (under the key the manager hands out):
//   "MemoIncludeHidden"  DWORD  non-zero: hidden memos are replicated too
//   "MemoOptionsShown"   DWORD  set by the folder's (dialog-less) options
#pragma once

#define TEST_OBJTYPE "Memo"
#define TEST_PROGID "Quillbridge.TestMemos"
#define TEST_CLSID_TEXT "{6F0B7C42-5D1E-4C7A-9B3F-2E8D4A61C0B5}"
#define TEST_STORE_DESC "Test Memos"
#define TEST_DATA_KEY "Software\\Quillbridge\\TestMemos"
#define TEST_ITEMS_KEY "Software\\Quillbridge\\TestMemos\\Items"
// Where tests and the harness install the provider and its resources.
#define TEST_PROVIDER_PATH "C:\\Program Files\\Quillbridge Test\\QbTestProvider.dll"
#define TEST_RESOURCES_PATH "C:\\Program Files\\Quillbridge Test\\oequib_res.dll"

// Object kinds of the test provider's object bytes.
#define TEST_KIND_ITEM 11u
#define TEST_KIND_FOLDER 12u

// Status word bit set by the enabled-type test.
#define TEST_STATUS_TYPE_CONFLICT 0x4u

// Packet tags of a memo.
#define TEST_TAG_TEXT 0x0001001Fu   // UTF-16 text
#define TEST_TAG_STAMP 0x00020013u  // u32

// Strings of QbTestRes.
#define IDS_TEST_DISPLAY_NAME 1
#define IDS_TEST_TEMPLATE 2   // "%1 memos in %2"
#define IDS_TEST_LONG 600     // 600 characters
