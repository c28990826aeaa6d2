// The XML DOM over libxml2: loading, XPath selection, node values and the
// refusal of anything outside the document.
#include <qb/faults.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/com.h>
#include <win/xml.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Owns one COM interface pointer.
template <class T>
struct Ptr {
    T* p = nullptr;
    ~Ptr() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // Releases the held interface before giving out the address, so one Ptr can serve as an out
    // parameter repeatedly, as in the nextNode loop, without leaking the previous object. The
    // holder is empty during the call, so a non-null pointer afterwards was written by that call.
    T** operator&() {
        reset();
        return &p;
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Used as a temporary argument, it lives until the end of the full expression, so the string is
// freed only after the call that reads it has returned.
struct Bstr {
    BSTR b;
    explicit Bstr(const char16_t* s) : b(SysAllocString(s)) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
};

// Takes over the BSTR and frees it. The length comes from SysStringLen rather than from a
// terminator, and a null BSTR gives an empty string, so an out parameter left at nullptr can be
// passed.
std::u16string Take(BSTR b) {
    std::u16string s(b ? b : u"", b ? SysStringLen(b) : 0);
    SysFreeString(b);
    return s;
}

// A provisioning answer of the kind the device's configuration manager gives.
const char16_t* kAnswer =
    u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic type=\"Sources\">"
    u"<characteristic type=\"{A1}\"><characteristic type=\"Engines\"><characteristic type=\"{E}\">"
    u"<characteristic type=\"Providers\"><characteristic type=\"{P1}\"><parm name=\"Enabled\" value=\"1\"/>"
    u"<parm name=\"Name\" value=\"Message\"/></characteristic>"
    u"<characteristic type=\"{P2}\"><parm name=\"Enabled\" value=\"0\"/></characteristic>"
    u"</characteristic></characteristic></characteristic></characteristic></characteristic></characteristic>"
    u"</wap-provisioningdoc>";

class XmlDom : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, 0);
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                   reinterpret_cast<void**>(&doc)),
                  S_OK);
        // With async off, a load returns only once parsing is finished, so the tests can look at
        // the result at once.
        doc->put_async(VARIANT_FALSE);
    }
    void TearDown() override {
        // The document must be released while COM is still initialised; the fixture's own
        // destructor would run only after CoUninitialize.
        doc.reset();
        CoUninitialize();
    }
    HRESULT LoadXml(const char16_t* text, VARIANT_BOOL* ok = nullptr) {
        // Stands in for the success flag where a test checks only the HRESULT, since loadXML is
        // given a place to write it in either case.
        VARIANT_BOOL dummy;
        return doc->loadXML(Bstr(text), ok ? ok : &dummy);
    }
    Ptr<IXMLDOMDocument2> doc;
};

TEST_F(XmlDom, XPathSelectsAttributeValues) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(LoadXml(kAnswer, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // The VARIANT only borrows the string of the temporary Bstr, which frees it at the end of this
    // statement, so no VariantClear may follow.
    doc->setProperty(Bstr(u"SelectionLanguage"), VARIANT{VT_BSTR, 0, 0, 0, {.bstrVal = Bstr(u"XPath")}});

    // A null value marks a query that must give no node, whether it finds nothing (S_FALSE) or
    // cannot be evaluated to a node set (E_FAIL).
    struct Case {
        const char16_t* query;
        HRESULT hr;
        const char16_t* value;
    };
    const Case cases[] = {
        {u"//parm[@name='Enabled']/@value", S_OK, u"1"},
        {u"//characteristic[@type='{P2}']/parm[@name='Enabled']/@value", S_OK, u"0"},
        {u"//parm[@name='Missing']/@value", S_FALSE, nullptr},
        {u"//parm[@name='it's']/@value", E_FAIL, nullptr},  // an apostrophe breaks the literal
        {u"count(//parm)", E_FAIL, nullptr},                // not a node set
    };
    for (const Case& c : cases) {
        Ptr<IXMLDOMNode> node;
        EXPECT_EQ(doc->selectSingleNode(Bstr(c.query), &node), c.hr) << qb::ToUtf8(c.query);
        if (!c.value) {
            EXPECT_FALSE(node) << qb::ToUtf8(c.query);
            continue;
        }
        ASSERT_TRUE(node);
        VARIANT v;
        EXPECT_EQ(node->get_nodeValue(&v), S_OK);
        EXPECT_EQ(v.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(v.bstrVal), c.value);
        // get_nodeValue hands over a BSTR of its own, which the caller has to free.
        VariantClear(&v);
    }

    // From a node: the first source that has an enabled "Message" provider, then its type.
    Ptr<IXMLDOMNode> source;
    // The predicate wants one descendant characteristic holding both a Name parm of 'Message' and
    // an Enabled parm of '1'. {P1} has both, so {A1}, its ancestor directly under Sources, is
    // selected; {P2} has no Name and is disabled.
    ASSERT_EQ(doc->selectSingleNode(
                  Bstr(u"//characteristic[@type='Sources']/characteristic[.//characteristic[parm[@name='Name'][@value="
                       u"'Message']][parm[@name='Enabled'][@value='1']]]"),
                  &source),
              S_OK);
    Ptr<IXMLDOMNode> type;
    // The path is relative, so it is evaluated from the source node and gives that element's own
    // type, not one from elsewhere in the tree.
    ASSERT_EQ(source->selectSingleNode(Bstr(u"@type"), &type), S_OK);
    BSTR text = nullptr;
    type->get_text(&text);
    EXPECT_EQ(Take(text), u"{A1}");
}

TEST_F(XmlDom, TextThatDoesNotParseAnswersFalse) {
    // Starts as true so that the false expected below must have been written by the call.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(LoadXml(u"<a><b></a>", &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    Ptr<IXMLDOMParseError> error;
    ASSERT_EQ(doc->get_parseError(&error), S_OK);
    LONG code = 0, line = 0;
    error->get_errorCode(&code);
    error->get_line(&line);
    // The error code is a failure HRESULT, which is negative when read as a LONG.
    EXPECT_LT(code, 0);
    EXPECT_EQ(line, 1);
    BSTR reason = nullptr;
    error->get_reason(&reason);
    EXPECT_FALSE(Take(reason).empty());
    Ptr<IXMLDOMElement> root;
    // After a failed load the document is empty: there is no root element, and a valid query finds
    // nothing instead of failing.
    EXPECT_EQ(doc->get_documentElement(&root), S_FALSE);
    Ptr<IXMLDOMNode> node;
    EXPECT_EQ(doc->selectSingleNode(Bstr(u"//a"), &node), S_FALSE);
    EXPECT_EQ(doc->selectSingleNode(Bstr(u"//a["), &node), E_FAIL)
        << "a bad expression fails even on an empty document";
    EXPECT_EQ(LoadXml(u""), S_FALSE);
}

TEST_F(XmlDom, NothingOutsideTheDocumentIsRead) {
    std::string secret = qb::WorldFolder() + "/secret.txt";
    std::ofstream(secret) << "classified";
    // The entity names a real file, so if the parser followed it, the file's text would appear in
    // the element and the search below would find it.
    std::u16string withEntity = u"<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + qb::ToUtf16(secret) + u"\">]><a>&x;</a>";
    VARIANT_BOOL ok;
    LoadXml(withEntity.c_str(), &ok);
    BSTR text = nullptr;
    doc->get_text(&text);
    EXPECT_EQ(Take(text).find(u"classified"), std::u16string::npos);

    // An external DTD is neither fetched nor needed: the reference stays unexpanded.
    EXPECT_EQ(LoadXml(u"<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a>&undefined;</a>", &ok), S_OK);
    text = nullptr;
    doc->get_text(&text);
    EXPECT_EQ(Take(text), u"");

    // Each entity from b to k refers ten times to the one before it. With a at 10 characters, b
    // stands for 100, c for 1000 and k for 10 to the 11th, far too much to build.
    std::u16string laughs = u"<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    for (char16_t c = u'b'; c <= u'k'; ++c) {
        laughs += std::u16string(u"<!ENTITY ") + c + u" \"";
        // Subtracting gives an int, so the cast back is needed to append the previous letter as a
        // character.
        for (int i = 0; i < 10; ++i) laughs += std::u16string(u"&") + char16_t(c - 1) + u";";
        laughs += u"\">";
    }
    laughs += u"]><l>&k;</l>";
    // The result is not checked, because the test accepts a refusal as well as a load; only the
    // size of the text afterwards matters.
    LoadXml(laughs.c_str(), &ok);
    text = nullptr;
    doc->get_text(&text);
    EXPECT_LT(Take(text).size(), 1000u) << "entities are not expanded into the tree";
}

// Documents whose entity references would blow up when a value is read
// (the device's answers come from outside) are refused; a modest internal
// entity still reads.
TEST_F(XmlDom, EntityBombsAreRefused) {
    // Builds a document type with e0 as 1000 characters and each further level as fan references
    // to the level below, so entity e of level l expands to 1000 times fan to the power l. Levels
    // 3 and fan 10 make e3 a million characters; level 1 and fan 3 make e1 3000.
    auto declare = [](const std::u16string& body, int levels, int fan) {
        std::u16string d = u"<!DOCTYPE r [<!ENTITY e0 \"" + std::u16string(1000, u'a') + u"\">";
        for (int l = 1; l <= levels; ++l) {
            d += u"<!ENTITY e" + qb::ToUtf16(std::to_string(l)) + u" \"";
            for (int i = 0; i < fan; ++i) d += u"&e" + qb::ToUtf16(std::to_string(l - 1)) + u";";
            d += u"\">";
        }
        return d + u"]>" + body;
    };
    auto repeat = [](const char16_t* ref, int n) {
        std::u16string s;
        for (int i = 0; i < n; ++i) s += ref;
        return s;
    };
    struct Case {
        const char* what;
        std::u16string text;
        HRESULT hr;
        size_t valueSize;  // of //parm/@value, when it loads
    };
    // The refused cases each expand to two million characters, either as 2000 references to e0 or
    // as two references to e3. The first two use no nesting at all, so a limit on depth alone
    // would not catch them.
    const Case cases[] = {
        {"repeated large entity in an attribute",
         declare(u"<r><parm name=\"Enabled\" value=\"" + repeat(u"&e0;", 2000) + u"\"/></r>", 0, 0), S_FALSE, 0},
        {"repeated large entity in text", declare(u"<r><parm>" + repeat(u"&e0;", 2000) + u"</parm></r>", 0, 0),
         S_FALSE, 0},
        {"nested entities in an attribute", declare(u"<r><parm name=\"x\" value=\"&e3;&e3;\"/></r>", 3, 10),
         S_FALSE, 0},
        {"a modest entity", declare(u"<r><parm name=\"x\" value=\"&e1;\"/></r>", 1, 3), S_OK, 3000},
    };
    for (const Case& c : cases) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(LoadXml(c.text.c_str(), &ok), c.hr) << c.what;
        EXPECT_EQ(ok, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE) << c.what;
        // A refused document has no value to read, so its valueSize is unused.
        if (c.hr != S_OK) continue;
        Ptr<IXMLDOMNode> node;
        ASSERT_EQ(doc->selectSingleNode(Bstr(u"//parm/@value"), &node), S_OK) << c.what;
        VARIANT v;
        ASSERT_EQ(node->get_nodeValue(&v), S_OK);
        EXPECT_EQ(SysStringLen(v.bstrVal), c.valueSize) << c.what;
        VariantClear(&v);
    }
}

TEST_F(XmlDom, LoadReadsAPathOfTheCurrentMachine) {
    auto& desktop = qb::Desktop();
    std::string dir = desktop.Root() + "/C/Users/user/AppData/Local/Calendar";
    // The stream below creates the file but not its folders.
    std::filesystem::create_directories(dir);
    // UTF-16LE with a byte-order mark, as the calendar writes its settings.
    std::u16string text =
        u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Settings><VCalendar><Name>'Caf\u00e9'</Name>"
        u"<SubscribeURL>x</SubscribeURL></VCalendar></Settings>";
    std::ofstream out(dir + "/Settings.xml", std::ios::binary);
    // The length is given explicitly because these are raw bytes; FF FE in this order marks the
    // text after it as little-endian.
    out.write("\xFF\xFE", 2);
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
    // Closing flushes the buffered bytes, so the load below sees the whole file.
    out.close();

    VARIANT path;
    VariantInit(&path);
    path.vt = VT_BSTR;
    // The drive letter and the USER folder differ in case from the folders made above, so the load
    // passes only if the path is matched without regard to case and C: leads to the machine's C
    // folder.
    path.bstrVal = SysAllocString(u"c:\\users\\USER\\AppData\\Local\\Calendar\\Settings.xml");
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(doc->load(path, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    Ptr<IXMLDOMNode> cal, sub;
    // The apostrophes belong to the name itself, so the XPath literal is put in double quotes;
    // XPath 1.0 has no escape for a quote inside a literal.
    ASSERT_EQ(doc->selectSingleNode(Bstr(u"//VCalendar[Name=\"'Caf\u00e9'\"]"), &cal), S_OK);
    EXPECT_EQ(cal->selectSingleNode(Bstr(u"SubscribeURL"), &sub), S_OK);
    VariantClear(&path);

    // A missing file, a web address and a network share all count as a failed load, with S_FALSE
    // and a false flag. The path is filled anew each time because VariantClear has emptied it.
    for (const char16_t* bad : {u"C:\\missing.xml", u"http://example.invalid/a.xml", u"\\\\server\\share\\a.xml"}) {
        path.vt = VT_BSTR;
        path.bstrVal = SysAllocString(bad);
        EXPECT_EQ(doc->load(path, &ok), S_FALSE) << qb::ToUtf8(bad);
        EXPECT_EQ(ok, VARIANT_FALSE);
        VariantClear(&path);
    }
}

TEST_F(XmlDom, NodesListsAndAttributes) {
    ASSERT_EQ(LoadXml(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"x &amp; y\"><i n=\"1\"/><i n=\"2\"/>"
                      u"<!--c--><t>\u00e9t\u00e9</t></r>"),
              S_OK);
    Ptr<IXMLDOMNodeList> items;
    ASSERT_EQ(doc->selectNodes(Bstr(u"/r/i/@n"), &items), S_OK);
    LONG n = 0;
    items->get_length(&n);
    EXPECT_EQ(n, 2);
    std::u16string values;
    // Taking the address of node releases the previous item, and the loop ends at the first answer
    // other than S_OK. The order of the values shows that items come in document order.
    for (Ptr<IXMLDOMNode> node; items->nextNode(&node) == S_OK;) {
        BSTR t = nullptr;
        node->get_text(&t);
        values += Take(t);
    }
    EXPECT_EQ(values, u"12");

    Ptr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    VARIANT v;
    EXPECT_EQ(root->getAttribute(Bstr(u"a"), &v), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"x & y");
    VariantClear(&v);
    // A missing attribute is not an error: it answers S_FALSE and sets the value to VT_NULL, so no
    // string is left to free.
    EXPECT_EQ(root->getAttribute(Bstr(u"zz"), &v), S_FALSE);
    EXPECT_EQ(v.vt, VT_NULL);
    Ptr<IXMLDOMNamedNodeMap> attrs;
    ASSERT_EQ(root->get_attributes(&attrs), S_OK);
    Ptr<IXMLDOMNode> a;
    EXPECT_EQ(attrs->getNamedItem(Bstr(u"a"), &a), S_OK);
    EXPECT_EQ(attrs->getNamedItem(Bstr(u"b"), &a), S_FALSE);

    Ptr<IXMLDOMNode> text;
    ASSERT_EQ(doc->selectSingleNode(Bstr(u"/r/t"), &text), S_OK);
    BSTR t = nullptr;
    text->get_text(&t);
    EXPECT_EQ(Take(t), u"\u00e9t\u00e9");
    VARIANT none;
    EXPECT_EQ(text->get_nodeValue(&none), S_FALSE) << "an element has no value";
    EXPECT_EQ(none.vt, VT_NULL);
    // A raw pointer, so the reference that a successful QueryInterface adds is released by hand.
    // The later query on the comment fails and adds none.
    IXMLDOMElement* element = nullptr;
    EXPECT_EQ(text->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element)), S_OK);
    element->Release();
    Ptr<IXMLDOMNode> comment;
    ASSERT_EQ(doc->selectSingleNode(Bstr(u"//comment()"), &comment), S_OK);
    EXPECT_EQ(comment->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element)), E_NOINTERFACE);

    // A node keeps its tree after the document loads another one.
    ASSERT_EQ(LoadXml(u"<other/>"), S_OK);
    t = nullptr;
    text->get_xml(&t);
    EXPECT_EQ(Take(t), u"<t>\u00e9t\u00e9</t>");
}

TEST_F(XmlDom, NamespacesAndTheOtherClass) {
    Ptr<IXMLDOMDocument2> other;
    ASSERT_EQ(
        CoCreateInstance(CLSID_XMLDOMDocument, nullptr, 0x17, IID_IXMLDOMDocument2, reinterpret_cast<void**>(&other)),
        S_OK);
    VARIANT_BOOL ok;
    // The document binds the prefix x and the queries use q. Both stand for urn:q once
    // SelectionNamespaces is set, so the match goes by namespace and not by prefix.
    ASSERT_EQ(other->loadXML(Bstr(u"<x:a xmlns:x=\"urn:q\"><x:b>1</x:b></x:a>"), &ok), S_OK);
    Ptr<IXMLDOMNode> node;
    EXPECT_EQ(other->selectSingleNode(Bstr(u"//q:b"), &node), E_FAIL) << "an unknown prefix";
    VARIANT ns;
    VariantInit(&ns);
    ns.vt = VT_BSTR;
    ns.bstrVal = SysAllocString(u"xmlns:q='urn:q'");
    EXPECT_EQ(other->setProperty(Bstr(u"SelectionNamespaces"), ns), S_OK);
    VariantClear(&ns);
    EXPECT_EQ(other->selectSingleNode(Bstr(u"//q:b"), &node), S_OK);
    VARIANT lang;
    VariantInit(&lang);
    lang.vt = VT_BSTR;
    lang.bstrVal = SysAllocString(u"Python");
    EXPECT_EQ(other->setProperty(Bstr(u"SelectionLanguage"), lang), E_FAIL);
    VariantClear(&lang);

    // Armed last, so that the earlier loads in this test do not meet the injected failure.
    qb::ScopedFault fault("XMLDOMLoad", static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(other->loadXML(Bstr(u"<a/>"), &ok), E_OUTOFMEMORY);
}

}  // namespace
