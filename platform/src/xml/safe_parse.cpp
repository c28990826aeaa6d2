#include "xml/safe_parse.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <mutex>

namespace qb::xml {

namespace {

// Nothing outside the document is ever read: every external entity, DTD or
// schema request is refused, whichever parser option asked for it.
xmlParserInputPtr RefuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void Initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternal);
    });
}

void Ignore(void*, const char*, ...) {}
void IgnoreStructured(void*, xmlErrorPtr) {}

constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;

DocPtr Parse(std::string_view text, const char* encoding, int options, ParseError* error) {
    Initialise();
    QuietErrors quiet;
    ParseError local;
    ParseError& e = error ? *error : local;
    e = ParseError{};
    if (text.size() > 64u * 1024u * 1024u) {
        e.code = XML_ERR_NO_MEMORY;
        e.message = "the document is too large";
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        e.code = XML_ERR_NO_MEMORY;
        e.message = "out of memory";
        return nullptr;
    }
    DocPtr doc(xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, encoding, options));
    if (!doc || !ctxt->wellFormed) {
        doc.reset();
        xmlErrorPtr err = xmlCtxtGetLastError(ctxt);
        if (err && err->code) {
            e.code = err->code;
            e.message = err->message ? err->message : "";
            while (!e.message.empty() && (e.message.back() == '\n' || e.message.back() == ' ')) e.message.pop_back();
            e.line = err->line;
            e.column = err->int2;
        } else {
            e.code = XML_ERR_DOCUMENT_EMPTY;
            e.message = "the document is empty";
        }
    } else if (!xmlDocGetRootElement(doc.get())) {
        doc.reset();
        e.code = XML_ERR_DOCUMENT_EMPTY;
        e.message = "the document has no root element";
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

}  // namespace

QuietErrors::QuietErrors() {
    xmlSetGenericErrorFunc(nullptr, Ignore);
    xmlSetStructuredErrorFunc(nullptr, IgnoreStructured);
}

QuietErrors::~QuietErrors() {
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

DocPtr ParseUtf8(std::string_view text, ParseError* error) {
    return Parse(text, "UTF-8", kOptions | XML_PARSE_IGNORE_ENC, error);
}

DocPtr ParseBytes(std::string_view bytes, ParseError* error) { return Parse(bytes, nullptr, kOptions, error); }

}  // namespace qb::xml
