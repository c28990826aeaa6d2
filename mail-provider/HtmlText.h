// The plain text of an HTML body that the device wrote: what the mail
// client's note text gets when a message composed on the device is sent
// (the HTML file itself travels as an attachment).
#pragma once

#include <win/windows.h>

// Data beginning with the UTF-8 byte-order mark is UTF-8, anything else
// UTF-16. Answers a new NUL-terminated UTF-8 text (delete[]) with the text
// of the body (and of divs), entities &nbsp; &quot; &amp; &gt; &lt;
// decoded, </p> and <br> as CR LF; NULL when the data cannot be read.
char* HtmlToText(const BYTE* pbData, DWORD cbData);
