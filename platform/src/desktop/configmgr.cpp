// The device's configuration manager (desktop/rapi.h): the provisioning
// tree kept in the device registry, the processing of provisioning
// documents, and the remote configuration call.
#include "desktop/configmgr.h"
#include "device/email2.h"
#include "xml/safe_parse.h"

#include <desktop/cesvc.h>
#include <desktop/rapi.h>
#include <device/cfgmgr.h>
#include <qb/deviceconfig.h>

#include <qb/faults.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/memory.h>

#include <libxml/tree.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace qb {

namespace {

// Below HKEY_LOCAL_MACHINE on the device: a characteristic is a key here, and a parm is a string
// value in it.
constexpr const char16_t* kTree = u"System\\Provisioning";
// Bounds the recursion in Valid, and so in RemovesMissing and Apply, which run only on documents
// Valid accepted. The 32nd nested characteristic passes, the 33rd is refused.
constexpr size_t kMaxDepth = 32;
// The longest parm name the tree holds: a registry value name.
constexpr size_t kMaxParmName = 16383;
// The characteristic whose children are e-mail accounts.
constexpr const char16_t* kEmailAccounts = u"EMAIL2";

// The mutex guards both settings. Users copy what they need and release it before doing any work.
struct ConfigState : MachineState {
    explicit ConfigState(Machine&) {}
    std::mutex m;
    DeviceConfigResponder responder;
    // Off by default: removing a characteristic that is not there then counts as done.
    bool refusesMissing = false;
};

ConfigState& State() { return Device().State<ConfigState>(); }

// A type becomes one registry key name, which is limited to 255 characters. A backslash would
// split it into two levels.
bool ValidType(const std::u16string& t) {
    return !t.empty() && t.size() <= 255 && t.find(u'\\') == std::u16string::npos;
}

// The path {"A", "B"} gives "System\Provisioning\A\B"; an empty path gives the tree's own root.
std::u16string KeyOf(const std::vector<std::u16string>& path) {
    std::u16string k = kTree;
    for (const auto& p : path) k += u"\\" + p;
    return k;
}

// Registry access on the device; the caller holds a device MachineScope.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    // Meant to be called once per Key, since it overwrites h. With create set, missing levels
    // above the key are made too.
    bool Open(const std::vector<std::u16string>& path, bool create) {
        std::u16string k = KeyOf(path);
        LONG err =
            create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr)
                   : RegOpenKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, KEY_ALL_ACCESS, &h);
        // Keeps the destructor from closing a handle that was never opened.
        if (err != ERROR_SUCCESS) h = nullptr;
        return h != nullptr;
    }
};

// False when the key or value is missing or is not REG_SZ, with *value unchanged.
bool ReadParm(const std::vector<std::u16string>& path, const std::u16string& name, std::u16string* value) {
    Key k;
    if (!k.Open(path, false)) return false;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(k.h, name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    // The extra zero character ends the text even if the stored value lacks a terminator; the
    // resize below then trims to the real length.
    std::u16string v(bytes / sizeof(WCHAR) + 1, u'\0');
    if (RegQueryValueExW(k.h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(v.data()), &bytes) !=
        ERROR_SUCCESS)
        return false;
    v.resize(WLen(v.c_str()));
    *value = std::move(v);
    return true;
}

// Creates the characteristic's key when needed, so a parm can be written without its parents
// existing. A key that cannot be opened or made gives ERROR_CANTWRITE, whatever the cause.
LONG WriteParm(const std::vector<std::u16string>& path, const std::u16string& name, const std::u16string& value) {
    Key k;
    if (!k.Open(path, true)) return ERROR_CANTWRITE;
    return RegSetValueExW(k.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// ---- Documents ------------------------------------------------------------------------

std::u16string Attr(xmlNodePtr n, const char* name, bool* present = nullptr) {
    // xmlGetProp returns a copy that must be freed with xmlFree. A missing attribute and an empty
    // one both give an empty string; only present tells them apart.
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (present) *present = v != nullptr;
    std::u16string s = v ? ToUtf16(reinterpret_cast<const char*>(v)) : std::u16string();
    xmlFree(v);
    return s;
}

// Compares the local name only, with case: a namespace prefix is ignored, but "Parm" is not
// "parm".
bool Is(xmlNodePtr n, const char* name) { return std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0; }

// Checks a whole document before anything is changed, so that a document
// refused anywhere leaves the tree as it was: every type and every parm name
// must fit the registry key or value that holds it.
bool Valid(xmlNodePtr parent, size_t depth) {
    // depth counts the characteristics around the children being checked; the document element is
    // called with 0.
    if (depth > kMaxDepth) return false;
    for (xmlNodePtr n = parent->children; n; n = n->next) {
        // Text, white space and comments between elements carry no meaning here.
        if (n->type != XML_ELEMENT_NODE) continue;
        bool present = false;
        if (Is(n, "characteristic")) {
            if (!ValidType(Attr(n, "type")) || !Valid(n, depth + 1)) return false;
        } else if (Is(n, "characteristic-query") || Is(n, "nocharacteristic")) {
            // These two must be empty: any child node, even text or a comment, refuses the
            // document.
            if (!ValidType(Attr(n, "type")) || n->children) return false;
        } else if (Is(n, "parm") || Is(n, "parm-query") || Is(n, "noparm")) {
            std::u16string name = Attr(n, "name", &present);
            // At depth 0 there is no characteristic to hold a parm. An empty name would address
            // the key's default value.
            if (depth == 0 || !present || name.empty() || name.size() > kMaxParmName) return false;
        } else {
            // An unknown element refuses the whole document rather than being passed over.
            return false;
        }
    }
    return true;
}

// Whether a document removes a characteristic the tree does not hold (the
// tree as it stands before the document). On the device.
bool RemovesMissing(xmlNodePtr parent, std::vector<std::u16string>& path) {
    for (xmlNodePtr n = parent->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (!Is(n, "characteristic") && !Is(n, "nocharacteristic")) continue;
        path.push_back(Attr(n, "type"));
        Key k;
        // A removal is missing when its key cannot be opened; a characteristic is searched for
        // removals further down. For removal of B inside A, path is {"A", "B"} at this point.
        const bool missing = Is(n, "nocharacteristic") ? !k.Open(path, false) : RemovesMissing(n, path);
        // Done before the return below, so the caller gets path back unchanged on either result;
        // ProcessDeviceConfig hands the same vector on to Apply.
        path.pop_back();
        if (missing) return true;
    }
    return false;
}

xmlNodePtr Child(xmlNodePtr parent, const char* name) {
    return xmlNewChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name), nullptr);
}

void SetAttr(xmlNodePtr n, const char* name, const std::u16string& value) {
    // The temporary UTF-8 string lives until the call ends, which is enough because libxml2 stores
    // its own copy.
    xmlSetProp(n, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(ToUtf8(value).c_str()));
}

// Writes a characteristic and what it holds into the answer.
void DumpCharacteristic(std::vector<std::u16string>& path, xmlNodePtr out, bool recursive) {
    // path must not be empty, as its last entry becomes the type. A characteristic that does not
    // exist adds nothing to the answer.
    Key k;
    if (!k.Open(path, false)) return;
    xmlNodePtr c = Child(out, "characteristic");
    SetAttr(c, "type", path.back());
    // A parm's name may be as long as a registry value name (16383 characters).
    std::vector<WCHAR> name(16384);
    for (DWORD i = 0;; ++i) {
        // len is input and output: it must be reset to the full buffer size before each call, or
        // one short name would limit the next.
        DWORD len = static_cast<DWORD>(name.size()), type = 0, bytes = 0;
        LONG err = RegEnumValueW(k.h, i, name.data(), &len, nullptr, &type, nullptr, &bytes);
        if (err == ERROR_MORE_DATA) continue;
        if (err != ERROR_SUCCESS) break;
        std::u16string value;
        // Values that are not strings are left out, as ReadParm would refuse them too.
        if (type == REG_SZ && ReadParm(path, name.data(), &value)) {
            xmlNodePtr p = Child(c, "parm");
            SetAttr(p, "name", name.data());
            SetAttr(p, "value", value);
        }
    }
    // Without recursion the answer holds the characteristic's own parms but does not mention its
    // children.
    if (!recursive) return;
    std::vector<std::u16string> kids;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD len = 256;
        if (RegEnumKeyExW(k.h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // Names are gathered first and visited afterwards, so the recursion does not run in the
        // middle of this enumeration.
        kids.emplace_back(name);
    }
    for (auto& kid : kids) {
        path.push_back(kid);
        DumpCharacteristic(path, c, true);
        path.pop_back();
    }
}

// What a document did to e-mail accounts, acted on once the tree is written.
struct AccountChanges {
    std::vector<std::u16string> written;
    std::vector<std::u16string> removed;
};

// path is the parent of the element being handled, so this holds only for direct children of the
// e-mail characteristic. Case is ignored, as in registry key names.
bool InEmailAccounts(const std::vector<std::u16string>& path) {
    return path.size() == 1 && EqualsNoCase(path[0], kEmailAccounts);
}

// Carries out the elements in document order, so a query sees the changes made before it in the
// same document, and mirrors each one into out. path is the characteristic that holds in's
// children, and is restored before each return. The first failed write ends the walk.
HRESULT Apply(xmlNodePtr in, std::vector<std::u16string>& path, xmlNodePtr out, AccountChanges* accounts) {
    for (xmlNodePtr n = in->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (Is(n, "characteristic")) {
            std::u16string type = Attr(n, "type");
            xmlNodePtr c = Child(out, "characteristic");
            SetAttr(c, "type", type);
            // Must be asked before type is pushed, while path still names the parent.
            bool account = InEmailAccounts(path);
            path.push_back(type);
            HRESULT hr = Apply(n, path, c, accounts);
            path.pop_back();
            if (FAILED(hr)) return hr;
            // Noted only once everything inside the account has been written.
            if (account) accounts->written.push_back(type);
        } else if (Is(n, "characteristic-query")) {
            path.push_back(Attr(n, "type"));
            // Recursion is the default: only the exact value "false" turns it off, and a missing
            // attribute does not.
            DumpCharacteristic(path, out, Attr(n, "recursive") != u"false");
            path.pop_back();
        } else if (Is(n, "nocharacteristic")) {
            if (InEmailAccounts(path)) accounts->removed.push_back(Attr(n, "type"));
            path.push_back(Attr(n, "type"));
            // The result is not looked at: a characteristic that was already absent is answered as
            // removed.
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyOf(path).c_str());
            path.pop_back();
            xmlNodePtr c = Child(out, "nocharacteristic");
            SetAttr(c, "type", Attr(n, "type"));
        } else if (Is(n, "parm-query")) {
            std::u16string name = Attr(n, "name"), value;
            // A parm that is not there is left out of the answer, and the document still succeeds.
            if (ReadParm(path, name, &value)) {
                xmlNodePtr p = Child(out, "parm");
                SetAttr(p, "name", name);
                SetAttr(p, "value", value);
            }
        } else if (Is(n, "parm")) {
            std::u16string name = Attr(n, "name"), value = Attr(n, "value");
            if (WriteParm(path, name, value) != ERROR_SUCCESS) return E_FAIL;
            xmlNodePtr p = Child(out, "parm");
            SetAttr(p, "name", name);
            SetAttr(p, "value", value);
        } else if (Is(n, "noparm")) {
            std::u16string name = Attr(n, "name");
            Key k;
            // Opened without create, so removing a parm does not bring its characteristic into
            // being.
            if (k.Open(path, false)) RegDeleteValueW(k.h, name.c_str());
            xmlNodePtr p = Child(out, "noparm");
            SetAttr(p, "name", name);
        }
    }
    return S_OK;
}

}  // namespace

// Parses and checks the whole document, applies it to the device's tree and returns the answer as
// text. Bad flags, unparsable text or an element Valid refuses give E_INVALIDARG with the tree
// unchanged. *answer is set only on success.
HRESULT ProcessDeviceConfig(std::u16string_view document, DWORD flags, std::u16string* answer) {
    if (!answer) return E_INVALIDARG;
    if (flags != CFGFLAG_PROCESS) return E_INVALIDARG;
    xml::DocPtr doc = xml::ParseUtf8(ToUtf8(document), nullptr);
    if (!doc) return E_INVALIDARG;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!Is(root, "wap-provisioningdoc") || !Valid(root, 0)) return E_INVALIDARG;

    xml::DocPtr out(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    if (!out) return E_OUTOFMEMORY;
    xmlNodePtr top = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("wap-provisioningdoc"));
    xmlDocSetRootElement(out.get(), top);
    std::vector<std::u16string> path;
    AccountChanges accounts;
    HRESULT hr;
    bool refusesMissing;
    {
        ConfigState& s = State();
        std::lock_guard<std::mutex> lock(s.m);
        // Copied so that the lock is not held while the document is processed.
        refusesMissing = s.refusesMissing;
    }
    {
        MachineScope scope(Device());
        // Asked before the transaction starts, so a refusal has changed nothing.
        if (refusesMissing && RemovesMissing(root, path)) return CONFIG_E_ENTRYNOTFOUND;
        {
            // One transaction: a kill, or a write the disk refuses, leaves
            // the tree as it was before the document.
            RegistryTransaction transaction(Device());
            hr = Apply(root, path, top, &accounts);
        }
        // Runs after the transaction object's block has ended, and not for a failed document.
        // Removals come first, so an account that a document removes and then writes again ends as
        // written.
        if (SUCCEEDED(hr)) {
            for (const auto& id : accounts.removed) email2::AccountRemoved(id);
            for (const auto& id : accounts.written) email2::AccountWritten(id);
        }
    }
    if (FAILED(hr)) return hr;
    xmlBufferPtr buf = xmlBufferCreate();
    if (!buf) return E_OUTOFMEMORY;
    // Dumps the element rather than the document, so the answer has no XML declaration; the zeros
    // mean no indentation.
    xmlNodeDump(buf, out.get(), top, 0, 0);
    *answer = ToUtf16(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                                       static_cast<size_t>(xmlBufferLength(buf))));
    xmlBufferFree(buf);
    return S_OK;
}

HRESULT SetDeviceConfigParm(const std::vector<std::u16string>& path, std::u16string_view name,
                            std::u16string_view value) {
    for (const auto& p : path)
        if (!ValidType(p)) return E_INVALIDARG;
    // As in a document, a parm needs a characteristic around it and a name.
    if (path.empty() || name.empty()) return E_INVALIDARG;
    MachineScope scope(Device());
    LONG err = WriteParm(path, std::u16string(name), std::u16string(value));
    return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(err));
}

// Every failed read, including a value that is not a string, is reported as ERROR_FILE_NOT_FOUND.
HRESULT GetDeviceConfigParm(const std::vector<std::u16string>& path, std::u16string_view name, std::u16string* value) {
    if (!value) return E_INVALIDARG;
    MachineScope scope(Device());
    return ReadParm(path, std::u16string(name), value) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// Drops the whole tree, and the e-mail accounts with it. The responder and the refusal setting are
// kept.
void ClearDeviceConfig() {
    MachineScope scope(Device());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTree);
    email2::AllAccountsRemoved();
}

void SetDeviceConfigRefusesMissing(bool refuse) {
    ConfigState& s = State();
    std::lock_guard<std::mutex> lock(s.m);
    s.refusesMissing = refuse;
}

void SetDeviceConfigResponder(DeviceConfigResponder responder) {
    ConfigState& s = State();
    std::lock_guard<std::mutex> lock(s.m);
    s.responder = std::move(responder);
}

HRESULT AnswerDeviceConfig(std::u16string_view document, DWORD flags, std::optional<std::u16string>* answer) {
    DeviceConfigResponder responder;
    {
        ConfigState& s = State();
        std::lock_guard<std::mutex> lock(s.m);
        // Copied so that it is called without the lock: the mutex is not recursive, and a
        // responder that calls SetDeviceConfigResponder would otherwise deadlock.
        responder = s.responder;
    }
    HRESULT hr = S_OK;
    answer->reset();
    // True means the responder has decided, and its hr stands even with no answer set. False hands
    // the document to the normal processing.
    if (responder && responder(document, flags, &hr, answer)) return hr;
    std::u16string text;
    hr = ProcessDeviceConfig(document, flags, &text);
    if (SUCCEEDED(hr)) *answer = std::move(text);
    return hr;
}

}  // namespace qb

// The connection is tested before injected failures and before the document, so without a device
// the error is ERROR_DEVICE_NOT_CONNECTED even for a null document.
extern "C" HRESULT CeProcessDeviceConfig(LPCWSTR document, DWORD flags, LPWSTR* result) {
    if (!result) return E_INVALIDARG;
    *result = nullptr;
    if (CeGetDeviceId() == 0) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    HRESULT hr;
    if (qb::ShouldFailHr("CeProcessDeviceConfig", &hr)) return hr;
    if (!document) return E_INVALIDARG;

    std::optional<std::u16string> answer;
    hr = qb::AnswerDeviceConfig(qb::WView(document), flags, &answer);
    // A success without an answer is possible when a responder replied, and leaves *result null.
    if (SUCCEEDED(hr) && answer) {
        // The caller owns the block and frees it with LocalFree. LMEM_FIXED makes the returned
        // handle the pointer itself, and the extra character is for the terminator written below.
        auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (answer->size() + 1) * sizeof(WCHAR)));
        if (!out) return E_OUTOFMEMORY;
        std::memcpy(out, answer->data(), answer->size() * sizeof(WCHAR));
        out[answer->size()] = 0;
        *result = out;
    }
    return hr;
}
