// The XML DOM of the stand-in, over libxml2: documents, nodes, node lists,
// attribute maps and parse errors, reached with CoCreateInstance of either
// DOM class the system names (both give the same document).
//
// - Parsing never touches the network, never loads a DTD and never resolves
//   external entities; an internal DTD subset is kept but its entities are
//   not expanded into the tree.
// - load(path) reads a Windows path of the current machine (a VT_BSTR);
//   URLs are refused. load and loadXML answer S_FALSE with VARIANT_FALSE
//   when the text does not parse (get_parseError then tells why), and leave
//   the document empty.
// - Selections are XPath 1.0 whatever "SelectionLanguage" says ("XPath" and
//   "XSLPattern" are both accepted). selectSingleNode answers the first
//   node in document order, or S_FALSE and NULL when nothing matches; an
//   expression that does not compile, or one whose result is not a node set,
//   answers E_FAIL.
// - get_nodeValue gives a VT_BSTR for attribute, text, CDATA, comment and
//   processing-instruction nodes and VT_NULL for the others; get_text gives
//   the text content of any node.
// - The interfaces derive from IUnknown; only the members the system uses
//   are declared.
//
// Failure injection: "XMLDOMLoad" fails load and loadXML with the armed HRESULT.
#pragma once

#include <win/com.h>

enum DOMNodeType {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};

struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;

struct IXMLDOMNode : IUnknown {
    STDMETHOD(get_nodeName)(BSTR* name) PURE;
    STDMETHOD(get_nodeValue)(VARIANT* value) PURE;
    STDMETHOD(get_nodeType)(DOMNodeType* type) PURE;
    STDMETHOD(get_parentNode)(IXMLDOMNode** parent) PURE;
    STDMETHOD(get_childNodes)(IXMLDOMNodeList** children) PURE;
    STDMETHOD(get_firstChild)(IXMLDOMNode** child) PURE;
    STDMETHOD(get_attributes)(IXMLDOMNamedNodeMap** attributes) PURE;
    STDMETHOD(get_text)(BSTR* text) PURE;
    STDMETHOD(get_xml)(BSTR* xml) PURE;
    STDMETHOD(selectNodes)(BSTR query, IXMLDOMNodeList** nodes) PURE;
    STDMETHOD(selectSingleNode)(BSTR query, IXMLDOMNode** node) PURE;

protected:
    ~IXMLDOMNode() = default;
};

struct IXMLDOMNodeList : IUnknown {
    STDMETHOD(get_item)(LONG index, IXMLDOMNode** node) PURE;
    STDMETHOD(get_length)(LONG* length) PURE;
    STDMETHOD(nextNode)(IXMLDOMNode** node) PURE;
    STDMETHOD(reset)() PURE;

protected:
    ~IXMLDOMNodeList() = default;
};

struct IXMLDOMNamedNodeMap : IUnknown {
    STDMETHOD(getNamedItem)(BSTR name, IXMLDOMNode** node) PURE;
    STDMETHOD(get_item)(LONG index, IXMLDOMNode** node) PURE;
    STDMETHOD(get_length)(LONG* length) PURE;

protected:
    ~IXMLDOMNamedNodeMap() = default;
};

struct IXMLDOMElement : IXMLDOMNode {
    STDMETHOD(get_tagName)(BSTR* name) PURE;
    STDMETHOD(getAttribute)(BSTR name, VARIANT* value) PURE;

protected:
    ~IXMLDOMElement() = default;
};

struct IXMLDOMParseError : IUnknown {
    STDMETHOD(get_errorCode)(LONG* code) PURE;
    STDMETHOD(get_reason)(BSTR* reason) PURE;
    STDMETHOD(get_line)(LONG* line) PURE;
    STDMETHOD(get_linepos)(LONG* column) PURE;

protected:
    ~IXMLDOMParseError() = default;
};

struct IXMLDOMDocument : IXMLDOMNode {
    STDMETHOD(get_documentElement)(IXMLDOMElement** element) PURE;
    STDMETHOD(get_parseError)(IXMLDOMParseError** error) PURE;
    STDMETHOD(get_async)(VARIANT_BOOL* async) PURE;
    STDMETHOD(put_async)(VARIANT_BOOL async) PURE;
    STDMETHOD(load)(VARIANT source, VARIANT_BOOL* success) PURE;
    STDMETHOD(loadXML)(BSTR text, VARIANT_BOOL* success) PURE;

protected:
    ~IXMLDOMDocument() = default;
};

struct IXMLDOMDocument2 : IXMLDOMDocument {
    STDMETHOD(setProperty)(BSTR name, VARIANT value) PURE;
    STDMETHOD(getProperty)(BSTR name, VARIANT* value) PURE;

protected:
    ~IXMLDOMDocument2() = default;
};

extern "C" {
// The two document classes: {F6D90F11-9C73-11D3-B32E-00C04F990BB4} and
// {2933BF90-7B36-11D2-B20E-00C04F983E60}.
QB_API extern const CLSID CLSID_DOMDocument;
QB_API extern const CLSID CLSID_XMLDOMDocument;
QB_API extern const IID IID_IXMLDOMNode;
QB_API extern const IID IID_IXMLDOMNodeList;
QB_API extern const IID IID_IXMLDOMNamedNodeMap;
QB_API extern const IID IID_IXMLDOMElement;
QB_API extern const IID IID_IXMLDOMParseError;
QB_API extern const IID IID_IXMLDOMDocument;
QB_API extern const IID IID_IXMLDOMDocument2;
}
