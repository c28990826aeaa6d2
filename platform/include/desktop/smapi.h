// Simple MAPI of the desktop mail client: 8-bit strings in the machine's ANSI
// code page, over the current identity's mail store (desktop/mailstore.h).
//
// The functions live in the builtin module at QB_SIMPLE_MAPI_PATH
// ("mailsmapi.dll", desktop only), which the client's registration names as
// "DLLPath"; callers load it with LoadLibrary and find the functions with
// GetProcAddress, as with the real client. The types below are what they
// take.
//
// - Message ids are the store's ids as decimal text; both the signed ("%d",
//   negative for ids at or above 0x80000000) and the unsigned form are read.
// - MAPIReadMail hands out one block (free it with MAPIFreeBuffer). Unless
//   MAPI_SUPPRESS_ATTACH or MAPI_ENVELOPE_ONLY is given, each attachment is
//   written to a new file carrying the attachment's own name, reduced to a
//   bare file name (no folders, drive, "." or "..", no characters a file
//   name cannot hold; a generated "attachment<n>.dat" when nothing is left;
//   " (2)" and so on before the extension when two names collide), inside a
//   new folder of the temporary folder made for this read. The caller owns
//   those files; MAPIFreeBuffer removes the folder once it is empty. Without
//   MAPI_PEEK an unread message becomes read (and the store notifies).
//   The note text is the text/plain body converted to the ANSI code page
//   with CR LF line ends (NULL when the message has none).
// - MAPISendMail files the message, built with GMime, in the store's Sent
//   Items (the stand-in delivers nothing further): From is the originator's
//   address (without one, the identity's account), To/Cc/Bcc the
//   recipients, the note text a text/plain part, each file an attachment
//   read from its path and named by lpszFileName or the path's file name.
//   The lpszConversationID the sender gives is kept with the message in the
//   store's index (not in its file, so no recipient sees it), and
//   MAPIReadMail hands it back (NULL for a message sent without one).
// - MAPIDeleteMail moves the message to Deleted Items; a message already
//   there is removed for good.
//
// Failure injection (the MAPI_E_* code to answer): "MAPILogon",
// "MAPILogoff", "MAPIReadMail", "MAPIFreeBuffer", "MAPISendMail",
// "MAPIDeleteMail".
#pragma once

#include <win/types.h>

using LHANDLE = ULONG_PTR;
using LPLHANDLE = LHANDLE*;
using FLAGS = ULONG;

#define SUCCESS_SUCCESS 0u
#define MAPI_USER_ABORT 1u
#define MAPI_E_FAILURE 2u
#define MAPI_E_LOGON_FAILURE 3u
#define MAPI_E_DISK_FULL 4u
#define MAPI_E_INSUFFICIENT_MEMORY 5u
#define MAPI_E_ATTACHMENT_NOT_FOUND 11u
#define MAPI_E_ATTACHMENT_OPEN_FAILURE 12u
#define MAPI_E_ATTACHMENT_WRITE_FAILURE 13u
#define MAPI_E_UNKNOWN_RECIPIENT 14u
#define MAPI_E_BAD_RECIPTYPE 15u
#define MAPI_E_INVALID_MESSAGE 17u
#define MAPI_E_INVALID_SESSION 19u
#define MAPI_E_NOT_SUPPORTED 26u

// Recipient classes.
#define MAPI_ORIG 0u
#define MAPI_TO 1u
#define MAPI_CC 2u
#define MAPI_BCC 3u

// MapiMessage flFlags.
#define MAPI_UNREAD 0x00000001u
#define MAPI_RECEIPT_REQUESTED 0x00000002u
#define MAPI_SENT 0x00000004u

// Call flags.
#define MAPI_LOGON_UI 0x00000001u
#define MAPI_NEW_SESSION 0x00000002u
#define MAPI_DIALOG 0x00000008u
#define MAPI_ENVELOPE_ONLY 0x00000040u
#define MAPI_PEEK 0x00000080u
#define MAPI_SUPPRESS_ATTACH 0x00000800u

struct MapiRecipDesc {
    ULONG ulReserved;
    ULONG ulRecipClass;
    LPSTR lpszName;
    LPSTR lpszAddress;
    ULONG ulEIDSize;
    LPVOID lpEntryID;
};
using lpMapiRecipDesc = MapiRecipDesc*;

struct MapiFileDesc {
    ULONG ulReserved;
    ULONG flFlags;
    ULONG nPosition;
    LPSTR lpszPathName;  // full path of the file
    LPSTR lpszFileName;  // the name the attachment carries (NULL: the path's)
    LPVOID lpFileType;
};
using lpMapiFileDesc = MapiFileDesc*;

struct MapiMessage {
    ULONG ulReserved;
    LPSTR lpszSubject;
    LPSTR lpszNoteText;
    LPSTR lpszMessageType;
    LPSTR lpszDateReceived;  // "YYYY/MM/DD HH:MM", local time
    LPSTR lpszConversationID;
    FLAGS flFlags;
    lpMapiRecipDesc lpOriginator;
    ULONG nRecipCount;
    lpMapiRecipDesc lpRecips;
    ULONG nFileCount;
    lpMapiFileDesc lpFiles;
};
using lpMapiMessage = MapiMessage*;

// The library's functions, as GetProcAddress finds them.
using LPMAPILOGON = ULONG (*)(ULONG_PTR uiParam, LPSTR profileName, LPSTR password, FLAGS flags, ULONG reserved,
                              LPLHANDLE session);
using LPMAPILOGOFF = ULONG (*)(LHANDLE session, ULONG_PTR uiParam, FLAGS flags, ULONG reserved);
using LPMAPIREADMAIL = ULONG (*)(LHANDLE session, ULONG_PTR uiParam, LPSTR messageId, FLAGS flags, ULONG reserved,
                                 lpMapiMessage* message);
using LPMAPIFREEBUFFER = ULONG (*)(LPVOID memory);
using LPMAPISENDMAIL = ULONG (*)(LHANDLE session, ULONG_PTR uiParam, lpMapiMessage message, FLAGS flags,
                                 ULONG reserved);
using LPMAPIDELETEMAIL = ULONG (*)(LHANDLE session, ULONG_PTR uiParam, LPSTR messageId, FLAGS flags,
                                   ULONG reserved);
