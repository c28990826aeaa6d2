// Reading a message piece by piece (mailstore_gmime.cpp), for the faces that
// hand each piece on as it comes: Simple MAPI's read keeps the recipients in
// its own compact block and writes each attachment to its file at once, so
// that no second copy of the message is ever held whole.
//
// GMime parses the message's structure, but its address fields are handed
// to GMime's address parser a bounded run of addresses at a time: a field of
// two million recipients would otherwise become two million GMime objects
// alive together (some thirty times the message's size).
#pragma once

#include "desktop/mailstore_internal.h"

#include <string_view>

namespace qb::mailstore {

class MessageVisitor {
public:
    virtual ~MessageVisitor() = default;
    // Every mailbox of the From (class 0), To (1), Cc (2) and Bcc (3) fields,
    // in the order of the header, groups flattened. Texts are UTF-8 and
    // valid during the call only.
    virtual void OnAddress(ULONG addressClass, std::string_view name, std::string_view address) = 0;
    // The first text/plain part that is not an attachment: converted to
    // UTF-8, and transfer-decoded in its own charset. Empty texts when the
    // bodies were not asked for.
    virtual void OnText(std::string utf8, std::string bytes, std::string charset) = 0;
    // The first text/html part that is not an attachment (bytes as above).
    virtual void OnHtml(std::string bytes, std::string charset) = 0;
    // Every other leaf, in the message's order; the data (transfer-decoded,
    // empty unless asked for) is valid during the call only. False ends the
    // walk: VisitMessage then answers false.
    virtual bool OnAttachment(std::string_view name, std::string_view contentType, std::string_view data) = 0;
};

struct VisitOptions {
    bool bodies = false;          // the texts of OnText and OnHtml
    bool attachmentData = false;  // the data of OnAttachment
    bool displayLists = false;    // the envelope's To and Cc display texts
};

// Walks a message once: the envelope (when given) and every piece to the
// visitor (when given). False when GMime does not make a message of the
// bytes, or when the visitor ended the walk.
bool VisitMessage(std::string_view eml, const VisitOptions& options, Envelope* envelope, MessageVisitor* visitor);

}  // namespace qb::mailstore
