// The XML DOM over libxml2 (win/xml.h): a document object, node objects
// that keep their document's tree alive, node lists, attribute maps and the
// parse error.
#include "xml/safe_parse.h"

#include <qb/com.h>
#include <qb/comobject.h>
#include <qb/faults.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/xml.h>

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
// Clients ask for classes and interfaces by these published values, so the numbers must not
// change.
const CLSID CLSID_DOMDocument = {0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};
const CLSID CLSID_XMLDOMDocument = {0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMNode = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMDocument = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMNodeList = {0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMNamedNodeMap = {0x2933BF83, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMElement = {0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMDocument2 = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMParseError = {0x3EFAA426, 0x272F, 0x11D2, {0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82}};
}

namespace qb::xml {

namespace {

// The parsed tree, shared by the document and every node handed out.
struct Tree {
    // Null until a load succeeds.
    DocPtr doc;
    // Prefix and URI pairs, registered with each XPath evaluation. They sit in the shared tree, so
    // a change made through the document also reaches the nodes already handed out from it.
    std::vector<std::pair<std::string, std::string>> namespaces;  // SelectionNamespaces
};
using TreePtr = std::shared_ptr<Tree>;

// The caller owns the returned string and frees it with SysFreeString. The length is passed
// explicitly, so the text need not end at a null character.
BSTR Bstr(std::string_view utf8) {
    std::u16string w = ToUtf16(utf8);
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// A null BSTR is a valid empty string, so it reads as "" here.
std::string Utf8(BSTR s) { return ToUtf8(std::u16string_view(s ? s : u"", s ? SysStringLen(s) : 0)); }

// For an element this is the joined text of all its descendants. libxml2 returns a fresh copy, or
// null, so it is copied into the string and then freed.
std::string Content(xmlNodePtr n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return s;
}

// libxml2 keeps the prefix apart from the local name, so they are joined again here: prefix "x"
// and name "item" give "x:item".
std::string NameOf(xmlNodePtr n) {
    switch (n->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
        std::string name = n->name ? reinterpret_cast<const char*>(n->name) : "";
        if (n->ns && n->ns->prefix) return std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + name;
        return name;
    }
    case XML_TEXT_NODE:
        return "#text";
    case XML_CDATA_SECTION_NODE:
        return "#cdata-section";
    case XML_COMMENT_NODE:
        return "#comment";
    case XML_DOCUMENT_NODE:
        return "#document";
    default:
        return n->name ? reinterpret_cast<const char*>(n->name) : "";
    }
}

DOMNodeType TypeOf(xmlNodePtr n) {
    switch (n->type) {
    case XML_ELEMENT_NODE:
        return NODE_ELEMENT;
    case XML_ATTRIBUTE_NODE:
        return NODE_ATTRIBUTE;
    case XML_TEXT_NODE:
        return NODE_TEXT;
    case XML_CDATA_SECTION_NODE:
        return NODE_CDATA_SECTION;
    case XML_ENTITY_REF_NODE:
        return NODE_ENTITY_REFERENCE;
    case XML_PI_NODE:
        return NODE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE:
        return NODE_COMMENT;
    case XML_DOCUMENT_NODE:
        return NODE_DOCUMENT;
    case XML_DTD_NODE:
        return NODE_DOCUMENT_TYPE;
    default:
        return NODE_INVALID;
    }
}

// For the kinds that answer false, such as elements, NodeOps::Value gives VT_NULL and S_FALSE.
bool HasValue(xmlNodePtr n) {
    switch (n->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        return true;
    default:
        return false;
    }
}

// A DOM node can stand for these libxml2 nodes (namespace nodes of an XPath
// result are not nodes of the tree).
bool IsTreeNode(xmlNodePtr n) { return n && n->type != XML_NAMESPACE_DECL; }

// Declared ahead because NodeOps calls them, while the classes they create are defined further
// down and use NodeOps in turn.
HRESULT MakeNode(const TreePtr& tree, xmlNodePtr n, IXMLDOMNode** out);
HRESULT MakeList(const TreePtr& tree, std::vector<xmlNodePtr> nodes, IXMLDOMNodeList** out);

// Evaluates an XPath expression against a context node; E_FAIL for an
// expression that does not compile or does not give a node set.
HRESULT Select(const TreePtr& tree, xmlNodePtr context, BSTR query, std::vector<xmlNodePtr>* nodes) {
    nodes->clear();
    if (!query) return E_INVALIDARG;
    QuietErrors quiet;
    std::string expr = Utf8(query);
    xmlXPathCompExprPtr comp = xmlXPathCompile(reinterpret_cast<const xmlChar*>(expr.c_str()));
    // Compiled before the tree is looked at, so a malformed expression fails even when nothing is
    // loaded, while a valid one then succeeds with no nodes.
    if (!comp) return E_FAIL;
    if (!tree || !tree->doc) {
        xmlXPathFreeCompExpr(comp);
        return S_OK;
    }
    xmlXPathContextPtr ctx = xmlXPathNewContext(tree->doc.get());
    if (!ctx) {
        xmlXPathFreeCompExpr(comp);
        return E_OUTOFMEMORY;
    }
    // Evaluation errors end in this empty callback; the caller learns of them from the missing
    // result below.
    ctx->error = [](void*, xmlErrorPtr) {};
    // Prefixes are resolved during evaluation, so they must be registered by then; an unknown
    // prefix makes the query fail.
    for (auto& [prefix, uri] : tree->namespaces)
        xmlXPathRegisterNs(ctx, reinterpret_cast<const xmlChar*>(prefix.c_str()),
                           reinterpret_cast<const xmlChar*>(uri.c_str()));
    // Relative paths start from this node.
    ctx->node = context;
    xmlXPathObjectPtr result = xmlXPathCompiledEval(comp, ctx);
    HRESULT hr = S_OK;
    // An expression such as count(//a) evaluates to a number, not a node set, and is refused.
    if (!result || result->type != XPATH_NODESET) {
        hr = E_FAIL;
    } else if (result->nodesetval) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr n = result->nodesetval->nodeTab[i];
            if (IsTreeNode(n)) nodes->push_back(n);
        }
    }
    // Frees the result set but not the tree nodes it pointed at; those belong to the document, so
    // the pointers in nodes stay valid as long as the tree lives.
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    xmlXPathFreeCompExpr(comp);
    return hr;
}

// The node members shared by the document and the node objects.
struct NodeOps {
    static HRESULT Name(xmlNodePtr n, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = Bstr(NameOf(n));
        return S_OK;
    }
    static HRESULT Value(xmlNodePtr n, VARIANT* out) {
        if (!out) return E_INVALIDARG;
        VariantInit(out);
        if (!HasValue(n)) {
            out->vt = VT_NULL;
            return S_FALSE;
        }
        out->vt = VT_BSTR;
        // The string now belongs to the variant, and the caller releases it with VariantClear.
        out->bstrVal = Bstr(Content(n));
        return S_OK;
    }
    static HRESULT Type(xmlNodePtr n, DOMNodeType* out) {
        if (!out) return E_INVALIDARG;
        *out = TypeOf(n);
        return S_OK;
    }
    static HRESULT Parent(const TreePtr& t, xmlNodePtr n, IXMLDOMNode** out) {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        // In libxml2 an attribute's parent is its element, but in the DOM an attribute has no
        // parent, so it answers S_FALSE like the document.
        xmlNodePtr p = n->type == XML_ATTRIBUTE_NODE || n->type == XML_DOCUMENT_NODE ? nullptr : n->parent;
        if (!p) return S_FALSE;
        return MakeNode(t, p, out);
    }
    static HRESULT Children(const TreePtr& t, xmlNodePtr n, IXMLDOMNodeList** out) {
        if (!out) return E_INVALIDARG;
        std::vector<xmlNodePtr> kids;
        // libxml2 stores an attribute's value as child text nodes; these are hidden here and in
        // FirstChild. A null node, meaning a document with nothing loaded, gives an empty list.
        if (n && n->type != XML_ATTRIBUTE_NODE)
            for (xmlNodePtr c = n->children; c; c = c->next) kids.push_back(c);
        return MakeList(t, std::move(kids), out);
    }
    static HRESULT FirstChild(const TreePtr& t, xmlNodePtr n, IXMLDOMNode** out) {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (!n || n->type == XML_ATTRIBUTE_NODE || !n->children) return S_FALSE;
        return MakeNode(t, n->children, out);
    }
    static HRESULT Text(xmlNodePtr n, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = Bstr(n ? Content(n) : std::string());
        return S_OK;
    }
    static HRESULT Xml(xmlNodePtr n, BSTR* out) {
        if (!out) return E_INVALIDARG;
        std::string s;
        if (n) {
            xmlBufferPtr buf = xmlBufferCreate();
            if (!buf) return E_OUTOFMEMORY;
            // The document is written as its top-level nodes, one by one, so no XML declaration
            // appears. A comment followed by the root element gives two lines, with the break
            // between them and none at the end.
            if (n->type == XML_DOCUMENT_NODE) {
                for (xmlNodePtr c = n->children; c; c = c->next) {
                    xmlNodeDump(buf, n->doc, c, 0, 0);
                    if (c->next) xmlBufferCat(buf, reinterpret_cast<const xmlChar*>("\r\n"));
                }
            } else {
                xmlNodeDump(buf, n->doc, n, 0, 0);
            }
            // Copied by length before the buffer is freed.
            s.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<size_t>(xmlBufferLength(buf)));
            xmlBufferFree(buf);
        }
        *out = Bstr(s);
        return S_OK;
    }
    static HRESULT SelectNodes(const TreePtr& t, xmlNodePtr n, BSTR q, IXMLDOMNodeList** out) {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        std::vector<xmlNodePtr> nodes;
        HRESULT hr = Select(t, n, q, &nodes);
        if (FAILED(hr)) return hr;
        // No match still gives S_OK and an empty list, whereas SelectSingle answers S_FALSE and a
        // null node.
        return MakeList(t, std::move(nodes), out);
    }
    static HRESULT SelectSingle(const TreePtr& t, xmlNodePtr n, BSTR q, IXMLDOMNode** out) {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        std::vector<xmlNodePtr> nodes;
        HRESULT hr = Select(t, n, q, &nodes);
        if (FAILED(hr)) return hr;
        if (nodes.empty()) return S_FALSE;
        return MakeNode(t, nodes.front(), out);
    }
};

// A node of the tree; answers IXMLDOMElement for elements.
class CNode final : public ComObject<IXMLDOMElement> {
public:
    // The node pointer is borrowed from the tree, and the shared pointer beside it keeps it valid
    // even after the document loads something else. A new object is made on each request, so two
    // objects may stand for the same node and comparing interface pointers does not tell whether
    // nodes are equal.
    CNode(TreePtr tree, xmlNodePtr node) : tree_(std::move(tree)), node_(node) {}

    STDMETHODIMP get_nodeName(BSTR* name) override { return NodeOps::Name(node_, name); }
    STDMETHODIMP get_nodeValue(VARIANT* value) override { return NodeOps::Value(node_, value); }
    STDMETHODIMP get_nodeType(DOMNodeType* type) override { return NodeOps::Type(node_, type); }
    STDMETHODIMP get_parentNode(IXMLDOMNode** parent) override { return NodeOps::Parent(tree_, node_, parent); }
    STDMETHODIMP get_childNodes(IXMLDOMNodeList** children) override {
        return NodeOps::Children(tree_, node_, children);
    }
    STDMETHODIMP get_firstChild(IXMLDOMNode** child) override { return NodeOps::FirstChild(tree_, node_, child); }
    // Defined below, after CNodeMap, which it creates.
    STDMETHODIMP get_attributes(IXMLDOMNamedNodeMap** attributes) override;
    STDMETHODIMP get_text(BSTR* text) override { return NodeOps::Text(node_, text); }
    STDMETHODIMP get_xml(BSTR* xml) override { return NodeOps::Xml(node_, xml); }
    STDMETHODIMP selectNodes(BSTR query, IXMLDOMNodeList** nodes) override {
        return NodeOps::SelectNodes(tree_, node_, query, nodes);
    }
    STDMETHODIMP selectSingleNode(BSTR query, IXMLDOMNode** node) override {
        return NodeOps::SelectSingle(tree_, node_, query, node);
    }
    STDMETHODIMP get_tagName(BSTR* name) override { return NodeOps::Name(node_, name); }
    STDMETHODIMP getAttribute(BSTR name, VARIANT* value) override {
        if (!value) return E_INVALIDARG;
        VariantInit(value);
        // Set before the search, so a missing attribute leaves VT_NULL with S_FALSE; an attribute
        // that is present but empty gives an empty string with S_OK.
        value->vt = VT_NULL;
        // The type is checked first because only element nodes have a properties field; an
        // attribute's structure is shorter.
        if (node_->type != XML_ELEMENT_NODE || !name) return S_FALSE;
        std::string n = Utf8(name);
        for (xmlAttrPtr a = node_->properties; a; a = a->next) {
            // Compared by name as written, prefix included and case-sensitive: "xlink:href" is
            // found only under that prefix, whatever URI it is bound to.
            if (NameOf(reinterpret_cast<xmlNodePtr>(a)) != n) continue;
            value->vt = VT_BSTR;
            value->bstrVal = Bstr(Content(reinterpret_cast<xmlNodePtr>(a)));
            return S_OK;
        }
        return S_FALSE;
    }

private:
    ~CNode() override = default;
    ComInterfaces InterfaceTable() override {
        // IXMLDOMElement extends IXMLDOMNode, so the same object can serve both ids.
        return {{IID_IXMLDOMNode, this}, {IID_IXMLDOMElement, node_->type == XML_ELEMENT_NODE ? this : nullptr}};
    }
    TreePtr tree_;
    xmlNodePtr node_;
};

class CNodeList final : public ComObject<IXMLDOMNodeList> {
public:
    // The nodes are fixed when the list is made. Objects for them are created only when asked for,
    // and the list holds the tree so that its pointers stay valid until then.
    CNodeList(TreePtr tree, std::vector<xmlNodePtr> nodes) : tree_(std::move(tree)), nodes_(std::move(nodes)) {}

    STDMETHODIMP get_item(LONG index, IXMLDOMNode** node) override {
        if (!node) return E_INVALIDARG;
        *node = nullptr;
        // The sign is tested before the cast, which would turn -1 into a huge index.
        if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return S_FALSE;
        return MakeNode(tree_, nodes_[static_cast<size_t>(index)], node);
    }
    STDMETHODIMP get_length(LONG* length) override {
        if (!length) return E_INVALIDARG;
        *length = static_cast<LONG>(nodes_.size());
        return S_OK;
    }
    STDMETHODIMP nextNode(IXMLDOMNode** node) override {
        if (!node) return E_INVALIDARG;
        *node = nullptr;
        // The position stops at the end, so further calls keep answering S_FALSE until reset.
        // get_item does not move it.
        if (next_ >= nodes_.size()) return S_FALSE;
        return MakeNode(tree_, nodes_[next_++], node);
    }
    STDMETHODIMP reset() override {
        next_ = 0;
        return S_OK;
    }

private:
    ~CNodeList() override = default;
    ComInterfaces InterfaceTable() override { return {{IID_IXMLDOMNodeList, this}}; }
    TreePtr tree_;
    std::vector<xmlNodePtr> nodes_;
    size_t next_ = 0;
};

class CNodeMap final : public ComObject<IXMLDOMNamedNodeMap> {
public:
    // The element must be a real element node, which get_attributes checks. An xmlAttr begins with
    // the same fields as an xmlNode, so the cast holds for the type, name, links and namespace,
    // but not for the fields after them. libxml2 keeps xmlns declarations in a separate list, so
    // they do not show up as attributes.
    CNodeMap(TreePtr tree, xmlNodePtr element) : tree_(std::move(tree)) {
        for (xmlAttrPtr a = element->properties; a; a = a->next) attrs_.push_back(reinterpret_cast<xmlNodePtr>(a));
    }
    STDMETHODIMP getNamedItem(BSTR name, IXMLDOMNode** node) override {
        if (!node) return E_INVALIDARG;
        *node = nullptr;
        std::string n = Utf8(name);
        for (xmlNodePtr a : attrs_)
            if (NameOf(a) == n) return MakeNode(tree_, a, node);
        return S_FALSE;
    }
    STDMETHODIMP get_item(LONG index, IXMLDOMNode** node) override {
        if (!node) return E_INVALIDARG;
        *node = nullptr;
        if (index < 0 || static_cast<size_t>(index) >= attrs_.size()) return S_FALSE;
        return MakeNode(tree_, attrs_[static_cast<size_t>(index)], node);
    }
    STDMETHODIMP get_length(LONG* length) override {
        if (!length) return E_INVALIDARG;
        *length = static_cast<LONG>(attrs_.size());
        return S_OK;
    }

private:
    ~CNodeMap() override = default;
    ComInterfaces InterfaceTable() override { return {{IID_IXMLDOMNamedNodeMap, this}}; }
    TreePtr tree_;
    std::vector<xmlNodePtr> attrs_;
};

HRESULT CNode::get_attributes(IXMLDOMNamedNodeMap** attributes) {
    if (!attributes) return E_INVALIDARG;
    *attributes = nullptr;
    // Only elements carry attributes; other nodes answer S_FALSE and a null map.
    if (node_->type != XML_ELEMENT_NODE) return S_FALSE;
    *attributes = new CNodeMap(tree_, node_);
    return S_OK;
}

class CParseError final : public ComObject<IXMLDOMParseError> {
public:
    // Holds its own copy of the error, so an object obtained after one load still describes that
    // load when the document has gone on to another.
    explicit CParseError(ParseError e, HRESULT code) : error_(std::move(e)), code_(code) {}
    STDMETHODIMP get_errorCode(LONG* code) override {
        if (!code) return E_INVALIDARG;
        *code = code_;
        return S_OK;
    }
    STDMETHODIMP get_reason(BSTR* reason) override {
        if (!reason) return E_INVALIDARG;
        *reason = Bstr(error_.message);
        return S_OK;
    }
    STDMETHODIMP get_line(LONG* line) override {
        if (!line) return E_INVALIDARG;
        *line = error_.line;
        return S_OK;
    }
    STDMETHODIMP get_linepos(LONG* column) override {
        if (!column) return E_INVALIDARG;
        *column = error_.column;
        return S_OK;
    }

private:
    ~CParseError() override = default;
    ComInterfaces InterfaceTable() override { return {{IID_IXMLDOMParseError, this}}; }
    ParseError error_;
    HRESULT code_;
};

bool IsUrl(const std::string& s) {
    auto colon = s.find(':');
    if (colon == std::string::npos || colon < 2) return false;  // "C:\..." is a path
    for (size_t i = 0; i < colon; ++i)
        if (!std::isalpha(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// The document answers the node methods itself, because MakeNode refuses to wrap the document
// node. Name, type, value and parent are constants that need no tree, so they also work before
// anything is loaded.
class CDocument final : public ComObject<IXMLDOMDocument2> {
public:
    STDMETHODIMP get_nodeName(BSTR* name) override {
        if (!name) return E_INVALIDARG;
        *name = Bstr("#document");
        return S_OK;
    }
    STDMETHODIMP get_nodeValue(VARIANT* value) override {
        if (!value) return E_INVALIDARG;
        VariantInit(value);
        value->vt = VT_NULL;
        return S_FALSE;
    }
    STDMETHODIMP get_nodeType(DOMNodeType* type) override {
        if (!type) return E_INVALIDARG;
        *type = NODE_DOCUMENT;
        return S_OK;
    }
    STDMETHODIMP get_parentNode(IXMLDOMNode** parent) override {
        if (!parent) return E_INVALIDARG;
        *parent = nullptr;
        return S_FALSE;
    }
    STDMETHODIMP get_childNodes(IXMLDOMNodeList** children) override {
        return NodeOps::Children(tree_, Root(), children);
    }
    STDMETHODIMP get_firstChild(IXMLDOMNode** child) override { return NodeOps::FirstChild(tree_, Root(), child); }
    STDMETHODIMP get_attributes(IXMLDOMNamedNodeMap** attributes) override {
        if (!attributes) return E_INVALIDARG;
        *attributes = nullptr;
        return S_FALSE;
    }
    STDMETHODIMP get_text(BSTR* text) override { return NodeOps::Text(Root(), text); }
    STDMETHODIMP get_xml(BSTR* xml) override { return NodeOps::Xml(Root(), xml); }
    STDMETHODIMP selectNodes(BSTR query, IXMLDOMNodeList** nodes) override {
        return NodeOps::SelectNodes(tree_, Root(), query, nodes);
    }
    STDMETHODIMP selectSingleNode(BSTR query, IXMLDOMNode** node) override {
        return NodeOps::SelectSingle(tree_, Root(), query, node);
    }

    STDMETHODIMP get_documentElement(IXMLDOMElement** element) override {
        if (!element) return E_INVALIDARG;
        *element = nullptr;
        // Without a loaded document, or after a failed load, there is no root and the answer is
        // S_FALSE.
        xmlNodePtr root = tree_->doc ? xmlDocGetRootElement(tree_->doc.get()) : nullptr;
        if (!root) return S_FALSE;
        *element = new CNode(tree_, root);
        return S_OK;
    }
    STDMETHODIMP get_parseError(IXMLDOMParseError** error) override {
        // Creates a new error object on each call; after a successful load its code is 0.
        if (!error) return E_INVALIDARG;
        *error = new CParseError(lastError_, lastCode_);
        return S_OK;
    }
    STDMETHODIMP get_async(VARIANT_BOOL* async) override {
        if (!async) return E_INVALIDARG;
        *async = async_;
        return S_OK;
    }
    STDMETHODIMP put_async(VARIANT_BOOL async) override {
        async_ = async ? VARIANT_TRUE : VARIANT_FALSE;  // loads finish before they answer either way
        return S_OK;
    }
    // A wrong argument type or an injected failure returns an error code and leaves the current
    // document as it was. Past Reset the old content is gone, and a bad path, missing file or
    // malformed text answers S_FALSE, with the reason kept for get_parseError.
    STDMETHODIMP load(VARIANT source, VARIANT_BOOL* success) override {
        if (success) *success = VARIANT_FALSE;
        HRESULT injected;
        // Lets a test make the load fail with a result of its choosing; loadXML uses the same
        // name.
        if (ShouldFailHr("XMLDOMLoad", &injected)) return injected;
        if (source.vt != VT_BSTR) return E_INVALIDARG;
        std::string path = Utf8(source.bstrVal);
        Reset();
        std::string host;
        // The path is mapped to one on the host only after empty names and URLs are ruled out; a
        // URL is refused, not fetched.
        if (path.empty() || IsUrl(path) || !Current().HostPathA(path, &host))
            return Fail("the source is not a path of this machine", HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME));
        // Binary mode hands the parser the bytes exactly as stored, with no line-end translation.
        std::ifstream in(host, std::ios::binary);
        if (!in) return Fail("the file cannot be opened", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // The parser fills lastError_ while the argument is evaluated, so Adopt can read the error
        // code from it.
        return Adopt(ParseBytes(bytes.str(), &lastError_), success);
    }
    STDMETHODIMP loadXML(BSTR text, VARIANT_BOOL* success) override {
        if (success) *success = VARIANT_FALSE;
        HRESULT injected;
        if (ShouldFailHr("XMLDOMLoad", &injected)) return injected;
        Reset();
        // The text is already decoded, so it goes to the parser as UTF-8. Null text is parsed as
        // an empty string.
        return Adopt(ParseUtf8(Utf8(text), &lastError_), success);
    }
    // Property names are compared exactly, case included, and an unknown name gives E_FAIL.
    STDMETHODIMP setProperty(BSTR name, VARIANT value) override {
        std::string n = Utf8(name);
        std::string v = value.vt == VT_BSTR ? Utf8(value.bstrVal) : std::string();
        if (n == "SelectionLanguage") {
            // The chosen name is kept for getProperty; Select evaluates queries as XPath with
            // either.
            if (value.vt != VT_BSTR || (v != "XPath" && v != "XSLPattern")) return E_FAIL;
            language_ = v;
            return S_OK;
        }
        if (n == "SelectionNamespaces") {
            if (value.vt != VT_BSTR) return E_FAIL;
            return ParseNamespaces(v);
        }
        if (n == "ProhibitDTD" || n == "ResolveExternals" || n == "ValidateOnParse" || n == "NewParser" ||
            n == "AllowDocumentFunction" || n == "AllowXsltScript" || n == "ServerHTTPRequest" ||
            n == "MaxElementDepth") {
            return S_OK;  // accepted; nothing outside the document is ever read
        }
        return E_FAIL;
    }
    STDMETHODIMP getProperty(BSTR name, VARIANT* value) override {
        if (!value) return E_INVALIDARG;
        VariantInit(value);
        std::string n = Utf8(name);
        if (n == "SelectionLanguage") {
            value->vt = VT_BSTR;
            value->bstrVal = Bstr(language_);
            return S_OK;
        }
        if (n == "SelectionNamespaces") {
            std::string s;
            // Writes the pairs back in the form ParseNamespaces reads, for example xmlns:a='u1'
            // xmlns:b='u2', with single quotes whichever were used to set them.
            for (auto& [p, u] : tree_->namespaces) s += (s.empty() ? "" : " ") + ("xmlns:" + p + "='" + u + "'");
            value->vt = VT_BSTR;
            value->bstrVal = Bstr(s);
            return S_OK;
        }
        return E_FAIL;
    }

private:
    ~CDocument() override = default;
    ComInterfaces InterfaceTable() override {
        return {{IID_IXMLDOMDocument2, this}, {IID_IXMLDOMDocument, this}, {IID_IXMLDOMNode, this}};
    }

    // An xmlDoc begins with the same fields as an xmlNode, so it can stand as the context node. It
    // is null when nothing is loaded, so it may go only to the NodeOps methods that accept null:
    // children, first child, text, xml and the two selections.
    xmlNodePtr Root() const { return tree_->doc ? reinterpret_cast<xmlNodePtr>(tree_->doc.get()) : nullptr; }

    // A new tree for the next load; nodes handed out keep the old one.
    void Reset() {
        auto fresh = std::make_shared<Tree>();
        // Carried over, so that selection namespaces set before a load still apply after it.
        fresh->namespaces = tree_->namespaces;
        tree_ = std::move(fresh);
        lastError_ = ParseError{};
        lastCode_ = 0;
    }
    // Reports the failure the way a parse error is reported: S_FALSE, the success flag left false,
    // and the details in the parse error object.
    HRESULT Fail(const char* why, HRESULT code) {
        lastError_.message = why;
        lastCode_ = code;
        return S_FALSE;
    }
    HRESULT Adopt(DocPtr doc, VARIANT_BOOL* success) {
        if (!doc) {
            // Puts the low 12 bits of the parser's code into a failure code: 76 (0x4C) gives
            // 0xC00CE04C. The mask keeps larger codes from spilling into the upper part, so 5000
            // (0x1388) gives 0xC00CE388.
            lastCode_ = static_cast<HRESULT>(0xC00CE000u | (static_cast<DWORD>(lastError_.code) & 0xFFFu));
            return S_FALSE;
        }
        // Needs the fresh tree from Reset. Storing into a tree that nodes already share would free
        // the document under their pointers.
        tree_->doc = std::move(doc);
        if (success) *success = VARIANT_TRUE;
        return S_OK;
    }
    // For xmlns:a='u' the prefix starts at 6, the equals sign is at 7 and the closing quote at 10,
    // so the pair is "a" and "u" and reading goes on at 11.
    HRESULT ParseNamespaces(const std::string& text) {
        // xmlns:prefix='uri' pairs separated by blanks.
        std::vector<std::pair<std::string, std::string>> parsed;
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (i >= text.size()) break;
            // A default namespace, written xmlns='uri', is refused too: XPath 1.0 applies none to
            // unprefixed names, so it would have no use.
            if (text.compare(i, 6, "xmlns:") != 0) return E_FAIL;
            i += 6;
            size_t eq = text.find('=', i);
            // Refuses an empty prefix, and makes sure that there is a character after the equals
            // sign before it is read.
            if (eq == std::string::npos || eq == i || eq + 1 >= text.size()) return E_FAIL;
            char quote = text[eq + 1];
            if (quote != '\'' && quote != '"') return E_FAIL;
            // The value ends at the same kind of quote that opened it, so the other kind may
            // appear inside.
            size_t end = text.find(quote, eq + 2);
            if (end == std::string::npos) return E_FAIL;
            parsed.emplace_back(text.substr(i, eq - i), text.substr(eq + 2, end - eq - 2));
            i = end + 1;
        }
        // Stored only when the whole text was read, so a malformed one leaves the previous pairs
        // in force. Empty or blank text removes them all.
        tree_->namespaces = std::move(parsed);
        return S_OK;
    }

    // Never null, not even before the first load, so the methods test only the document inside it.
    TreePtr tree_ = std::make_shared<Tree>();
    ParseError lastError_;
    HRESULT lastCode_ = 0;
    VARIANT_BOOL async_ = VARIANT_TRUE;
    std::string language_ = "XPath";
};

// The document node gets here when the root element is asked for its parent or a query selects
// "/"; both answer E_FAIL.
HRESULT MakeNode(const TreePtr& tree, xmlNodePtr n, IXMLDOMNode** out) {
    if (n->type == XML_DOCUMENT_NODE) return E_FAIL;  // the document object is the only document node
    *out = new CNode(tree, n);
    return S_OK;
}

// An empty vector still makes a list object, of length 0, so callers get a list to walk in any
// case.
HRESULT MakeList(const TreePtr& tree, std::vector<xmlNodePtr> nodes, IXMLDOMNodeList** out) {
    *out = new CNodeList(tree, std::move(nodes));
    return S_OK;
}

HRESULT CreateDocument(REFIID riid, void** ppv) { return CreateComObject<CDocument>(riid, ppv); }

// Both document classes are served by the stand-in itself.
struct Registration {
    Registration() {
        RegisterInprocClass(CLSID_DOMDocument, CreateDocument);
        RegisterInprocClass(CLSID_XMLDOMDocument, CreateDocument);
    }
};
// Constructed during static initialisation, so both class ids are registered before main runs.
Registration gRegistration;

}  // namespace

}  // namespace qb::xml
