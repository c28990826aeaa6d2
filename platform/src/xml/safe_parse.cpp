#include "xml/safe_parse.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <libxml/entities.h>

#include <mutex>
#include <unordered_map>

namespace qb::xml {

namespace {

// Entity references stay references in the tree, but reading a text or an
// attribute value expands them (xmlNodeGetContent, xmlGetProp). A document
// whose references would expand to more than this many characters is
// refused: a few kilobytes of nested or repeated references to a large
// entity would otherwise become gigabytes when a value is read.
constexpr size_t kMaxExpansion = size_t{1} << 20;

class ExpansionMeter {
public:
    // Characters the references in the list starting at `first` expand
    // to (saturating just past the limit).
    size_t References(xmlNodePtr first) { return List(first, false); }

private:
    static size_t Add(size_t a, size_t b) { return a + b > kMaxExpansion ? kMaxExpansion + 1 : a + b; }

    // With `text`, the list's own text counts too (an entity's content).
    size_t List(xmlNodePtr first, bool text) {
        size_t total = 0;
        for (xmlNodePtr n = first; n && total <= kMaxExpansion; n = n->next) {
            switch (n->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (text && n->content) total = Add(total, static_cast<size_t>(xmlStrlen(n->content)));
                break;
            case XML_ENTITY_REF_NODE:
                total = Add(total, Entity(xmlGetDocEntity(n->doc, n->name)));
                break;
            case XML_ELEMENT_NODE:
                total = Add(total, List(n->children, text));
                for (xmlAttrPtr a = n->properties; a && total <= kMaxExpansion; a = a->next)
                    total = Add(total, List(a->children, text));
                break;
            default:
                break;
            }
        }
        return total;
    }

    size_t Entity(xmlEntityPtr e) {
        if (!e) return 0;
        auto [it, fresh] = sizes_.try_emplace(e, kMaxExpansion + 1);  // a loop counts as too much
        if (!fresh) return it->second;
        size_t size = List(e->children, true);
        sizes_[e] = size;
        return size;
    }

    std::unordered_map<xmlEntityPtr, size_t> sizes_;
};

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
    } else if (ExpansionMeter().References(doc->children) > kMaxExpansion) {
        doc.reset();
        e.code = XML_ERR_ENTITY_LOOP;
        e.message = "entity references expand past the limit";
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
