// The mail options of one partnership: which messages travel (by age),
// whether and which attachments go, and how much of a body goes.
//
// They live under the partnership key the manager hands out, in the subkey
// "VX.WinCE.OE.4" ("Options", "BodyLimit", "Days", "SizeLimit", REG_DWORD).
// The older "MaxLines" value (lines of 256 characters) is still honoured
// when "BodyLimit" is absent; it is never written.
#pragma once

#include <win/windows.h>

// MAILOPTIONS::Options bits.
#define MAILOPT_ATTACHMENTS 0x08u  // send attachments
#define MAILOPT_SIZE_LIMIT 0x20u   // only attachments smaller than SizeLimit KB
#define MAILOPT_HTML_BODY 0x80u    // the HTML body, to devices of OS 5.2 and later
#define MAILOPT_KNOWN_BITS (MAILOPT_ATTACHMENTS | MAILOPT_SIZE_LIMIT | MAILOPT_HTML_BODY)

// MAILOPTIONS::BodyLimit specials.
#define MAIL_BODY_ALL 0u            // the whole body
#define MAIL_BODY_NONE 0xFFFFFFFFu  // no body at all

// The options record (four 32-bit fields, in this order).
struct MAILOPTIONS {
    DWORD Options;    // MAILOPT_* bits; default MAILOPT_HTML_BODY
    DWORD BodyLimit;  // text: 8-bit characters, HTML: bytes; default 1024
    DWORD Days;       // only messages of the last Days days; 0 = all; default 3
    DWORD SizeLimit;  // attachment limit in KB; default 20
};

// The partnership subkey that holds the options.
#define MAIL_OPTIONS_SUBKEY "VX.WinCE.OE.4"

// Sets the four defaults.
void InitMailOptions(MAILOPTIONS* pOptions);
// Copies every value present under the partnership key into the record
// (missing subkey or values keep what the record holds). E_FAIL without a
// key, else S_OK.
HRESULT LoadMailOptions(MAILOPTIONS* pOptions, HKEY hPartnership);
// Writes the four values (creating the subkey). E_FAIL without a key, else
// S_OK, also when the subkey does not open (nothing is written then).
HRESULT SaveMailOptions(const MAILOPTIONS* pOptions, HKEY hPartnership);
// Whether any of the four fields differs.
bool MailOptionsDiffer(const MAILOPTIONS* pA, const MAILOPTIONS* pB);

// The attachment size limit in bytes (SizeLimit x 1024), computed in 64 bits
// so that no stored value wraps round to a small one. A file travels under
// MAILOPT_SIZE_LIMIT when 0 < size < this.
ULONGLONG MailSizeLimitBytes(const MAILOPTIONS* pOptions);
// The age cut-off for `now` (UTC FILETIME as a 64-bit count): now minus Days
// days, truncated to midnight UTC. Computed in 64 bits with the product
// clamped: a cut-off that would lie before the FILETIME epoch is 0, so that
// every message is replicated. Days 0 gives 0 as well.
ULONGLONG MailAgeCutoff(const MAILOPTIONS* pOptions, ULONGLONG now);
