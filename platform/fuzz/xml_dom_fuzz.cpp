// Documents and XPath expressions from outside (device answers, settings
// files): the first line is the expression, the rest the document.
#include <win/com.h>
#include <win/xml.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Loads the document part into a fresh DOM object, runs the expression part against it and reads
// the value and XML of each node found. COM is initialised once, on the first input, while the
// document and strings are created and released on every run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        CoInitializeEx(nullptr, 0);
        return true;
    }();
    (void)init;
    std::string in(reinterpret_cast<const char*>(data), size);
    // "//a\n<a/>" splits into the query "//a" and the document "<a/>"; without a line break,
    // everything is query and the document is empty.
    size_t nl = in.find('\n');
    std::string query = nl == std::string::npos ? in : in.substr(0, nl);
    std::string doc = nl == std::string::npos ? std::string() : in.substr(nl + 1);
    // Each byte becomes one UTF-16 unit without UTF-8 decoding.
    std::u16string wq(query.begin(), query.end()), wd(doc.begin(), doc.end());

    IXMLDOMDocument2* d = nullptr;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                reinterpret_cast<void**>(&d))))
        return 0;
    BSTR text = SysAllocStringLen(wd.data(), static_cast<UINT>(wd.size()));
    BSTR q = SysAllocStringLen(wq.data(), static_cast<UINT>(wq.size()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The outcome is not checked, so the query also runs when the document was refused.
    d->loadXML(text, &ok);
    IXMLDOMNodeList* list = nullptr;
    // The comparison is with S_OK because S_FALSE also counts as success to SUCCEEDED.
    if (d->selectNodes(q, &list) == S_OK && list) {
        IXMLDOMNode* node = nullptr;
        while (list->nextNode(&node) == S_OK && node) {
            VARIANT v;
            node->get_nodeValue(&v);
            VariantClear(&v);
            BSTR xml = nullptr;
            node->get_xml(&xml);
            SysFreeString(xml);
            node->Release();
            // Reset so that the loop condition never tests a pointer already released.
            node = nullptr;
        }
        list->Release();
    }
    SysFreeString(q);
    SysFreeString(text);
    d->Release();
    return 0;
}
