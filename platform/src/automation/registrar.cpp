// The registrar: parses a registry script into a tree, then applies it.
// Replacements are made inside the words of the script after it was cut into
// tokens, so a replacement text (a module path with a quote in it, say) can
// never change the structure of the script.
#include <atl/registrar.h>

#include <qb/text.h>
#include <win/windows.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace ATL {
namespace {

// Turns the text of a registry script into Root and Node trees, then writes or removes the keys
// and values they describe. CRegObject gathers the %name% replacements, which have to be added
// before the script is run. Run hands them to Parser, where Next cuts one token at a time and Body
// calls itself for nested braces, and then walks the trees with Register or Unregister. The whole
// script is parsed before the registry is touched, so a syntax error changes nothing. The resource
// entry points load the script text from a module and end in the same Run.
struct Token {
    enum Kind { Word, Quoted, Open, Close, Equals, End } kind;
    std::u16string text;
};

struct Value {
    DWORD type = REG_SZ;
    // The bytes exactly as RegSetValueExW receives them, so strings include their terminating NUL.
    std::vector<BYTE> data;
};

// One entry of a body: a named value of the parent key, or a key with children. For a key,
// hasValue and value describe its default value.
struct Node {
    bool isValue = false;  // a "Val" line
    bool noRemove = false;
    bool forceRemove = false;
    bool remove = false;  // "Delete"
    std::u16string name;
    bool hasValue = false;
    Value value;
    std::vector<Node> children;
};

struct Root {
    HKEY key;
    std::vector<Node> children;
};

using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;

// Recursive descent with one token of lookahead: Body and ParseValue start with tok_ on their
// first token and return with it just past their last. The text and the replacements are
// referenced, not copied, so both must outlive the parser.
class Parser {
public:
    Parser(std::u16string_view text, const Replacements& repl) : text_(text), repl_(repl) {}

    // Reads root keys, each with a braced body, until the text ends; an empty script succeeds with
    // no roots. The false passed to Body refuses Val lines directly under a root key.
    bool Parse(std::vector<Root>* roots) {
        if (!Next()) return false;
        while (tok_.kind != Token::End) {
            if (tok_.kind != Token::Word) return false;
            Root root;
            if (!RootKey(tok_.text, &root.key)) return false;
            if (!Next() || tok_.kind != Token::Open || !Next()) return false;
            if (!Body(&root.children, false)) return false;
            roots->push_back(std::move(root));
        }
        return true;
    }

private:
    static bool RootKey(const std::u16string& w, HKEY* key) {
        struct R {
            const char16_t* a;
            const char16_t* b;
            HKEY k;
        };
        const R roots[] = {{u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                           {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                           {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                           {u"HKU", u"HKEY_USERS", HKEY_USERS}};
        for (const R& r : roots)
            if (qb::EqualsNoCase(w, r.a) || qb::EqualsNoCase(w, r.b)) {
                *key = r.k;
                return true;
            }
        return false;
    }

    // Keys and values up to the closing brace (which is consumed).
    bool Body(std::vector<Node>* out, bool allowValues) {
        while (true) {
            if (tok_.kind == Token::Close) return Next();
            if (tok_.kind != Token::Word && tok_.kind != Token::Quoted) return false;
            Node n;
            // Val counts as a keyword only when unquoted, so a key of that name has to be written
            // 'Val'. The same holds for the modifiers below.
            if (tok_.kind == Token::Word && qb::EqualsNoCase(tok_.text, u"Val")) {
                if (!allowValues) return false;
                n.isValue = true;
                if (!Next() || (tok_.kind != Token::Word && tok_.kind != Token::Quoted)) return false;
                n.name = tok_.text;
                if (!Next() || tok_.kind != Token::Equals || !Next() || !ParseValue(&n.value)) return false;
                n.hasValue = true;
                out->push_back(std::move(n));
                continue;
            }
            while (tok_.kind == Token::Word) {
                if (qb::EqualsNoCase(tok_.text, u"NoRemove")) n.noRemove = true;
                else if (qb::EqualsNoCase(tok_.text, u"ForceRemove")) n.forceRemove = true;
                else if (qb::EqualsNoCase(tok_.text, u"Delete")) n.remove = true;
                else break;
                if (!Next()) return false;
            }
            if (tok_.kind != Token::Word && tok_.kind != Token::Quoted) return false;
            n.name = tok_.text;
            // Each key is one level, so a path has to be written as nested braces. An empty name
            // would make RegCreateKeyExW open the parent itself. Next has already put in the
            // replacements, so a backslash that comes from one fails here too.
            if (n.name.empty() || n.name.find(u'\\') != std::u16string::npos) return false;
            if (!Next()) return false;
            if (tok_.kind == Token::Equals) {
                if (!Next() || !ParseValue(&n.value)) return false;
                n.hasValue = true;
            }
            if (tok_.kind == Token::Open) {
                if (!Next() || !Body(&n.children, true)) return false;
            }
            out->push_back(std::move(n));
        }
    }

    // Starts on the one-letter type (s, m, d or b) and reads the data token after it. t refers to
    // tok_.text, so the data has to be stored before the closing Next overwrites it.
    bool ParseValue(Value* v) {
        if (tok_.kind != Token::Word || tok_.text.size() != 1) return false;
        char16_t type = tok_.text[0];
        if (!Next() || (tok_.kind != Token::Quoted && tok_.kind != Token::Word)) return false;
        const std::u16string& t = tok_.text;
        switch (type) {
            case u's':
            case u'S':
            case u'm':
            case u'M': {
                std::u16string s = t;
                if (type == u'm' || type == u'M') {
                    // "\0" separates the strings of a multi-string.
                    std::u16string multi;
                    for (size_t i = 0; i < s.size(); ++i) {
                        if (s[i] == u'\\' && i + 1 < s.size() && s[i + 1] == u'0') {
                            multi += u'\0';
                            ++i;
                        } else {
                            multi += s[i];
                        }
                    }
                    // With the NUL that c_str adds, the list ends in two: a\0b becomes a, NUL, b,
                    // NUL, NUL, which is 10 bytes.
                    multi += u'\0';
                    s = multi;
                    v->type = REG_MULTI_SZ;
                } else {
                    v->type = REG_SZ;
                }
                const auto* p = reinterpret_cast<const BYTE*>(s.c_str());
                v->data.assign(p, p + (s.size() + 1) * sizeof(char16_t));
                break;
            }
            case u'd':
            case u'D': {
                std::string n = qb::ToUtf8(t);
                // strtoull accepts a minus sign and wraps the value, so a leading sign is refused;
                // empty text would otherwise read as 0.
                if (n.empty() || n[0] == '-' || n[0] == '+') return false;
                char* end = nullptr;
                // Base 0 takes the notation from the prefix: 0x10 is 16, 010 is 8 and 10 is ten. A
                // number too large for strtoull comes back as its maximum and fails the range
                // test.
                unsigned long long x = std::strtoull(n.c_str(), &end, 0);
                if (*end != '\0' || x > 0xFFFFFFFFull) return false;
                DWORD d = static_cast<DWORD>(x);
                v->type = REG_DWORD;
                v->data.resize(4);
                // Lowest byte first, whatever the host: 0x12345678 is stored as 78 56 34 12.
                for (int i = 0; i < 4; ++i) v->data[i] = static_cast<BYTE>(d >> (8 * i));
                break;
            }
            case u'b':
            case u'B': {
                // Two hexadecimal digits make a byte, so 0aFF gives 0A FF. Refusing odd lengths
                // keeps t[i + 1] in range; empty text gives an empty value.
                if (t.size() % 2) return false;
                v->type = REG_BINARY;
                for (size_t i = 0; i < t.size(); i += 2) {
                    int hi = Hex(t[i]), lo = Hex(t[i + 1]);
                    if (hi < 0 || lo < 0) return false;
                    v->data.push_back(static_cast<BYTE>(hi * 16 + lo));
                }
                break;
            }
            default:
                return false;
        }
        return Next();
    }

    static int Hex(char16_t c) {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    }

    // Replaces each %name% in a token, and %% by a single percent sign. A percent sign without a
    // partner or an unknown name fails the parse. Text put in is not scanned again, so a percent
    // sign inside a replacement stays as it is.
    bool Substitute(std::u16string* s) {
        std::u16string out;
        for (size_t i = 0; i < s->size(); ++i) {
            if ((*s)[i] != u'%') {
                out += (*s)[i];
                continue;
            }
            size_t close = s->find(u'%', i + 1);
            if (close == std::u16string::npos) return false;
            std::u16string name = s->substr(i + 1, close - i - 1);
            if (name.empty()) {
                out += u'%';
            } else {
                const std::u16string* found = nullptr;
                // The loop runs on after a match, so the last replacement added under a name wins.
                for (const auto& r : repl_)
                    if (qb::EqualsNoCase(r.first, name)) found = &r.second;
                if (!found) return false;
                out += *found;
            }
            i = close;
        }
        *s = std::move(out);
        return true;
    }

    // Moves tok_ to the next token. The end of the text is a token of its own and succeeds; false
    // means an unclosed quote or a failed replacement.
    bool Next() {
        while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t' || text_[pos_] == u'\r' ||
                                       text_[pos_] == u'\n'))
            ++pos_;
        tok_.text.clear();
        if (pos_ >= text_.size()) {
            tok_.kind = Token::End;
            return true;
        }
        char16_t c = text_[pos_];
        if (c == u'\'') {
            tok_.kind = Token::Quoted;
            ++pos_;
            while (true) {
                if (pos_ >= text_.size()) return false;
                char16_t q = text_[pos_++];
                if (q == u'\'') {
                    // A doubled quote stands for one quote inside the text: 'it''s' reads as it's.
                    if (pos_ < text_.size() && text_[pos_] == u'\'') {
                        tok_.text += u'\'';
                        ++pos_;
                        continue;
                    }
                    break;
                }
                tok_.text += q;
            }
        } else {
            // Words end at white space only, so "{7A2CC033-...}" is a key name
            // while a lone "{" opens a body.
            tok_.kind = Token::Word;
            while (pos_ < text_.size()) {
                char16_t w = text_[pos_];
                if (w == u' ' || w == u'\t' || w == u'\r' || w == u'\n') break;
                tok_.text += w;
                ++pos_;
            }
            // The kind is settled before Substitute runs, so a replacement that expands to a brace
            // stays a Word.
            if (tok_.text == u"{") tok_.kind = Token::Open;
            else if (tok_.text == u"}") tok_.kind = Token::Close;
            else if (tok_.text == u"=") tok_.kind = Token::Equals;
        }
        return Substitute(&tok_.text);
    }

    std::u16string_view text_;
    const Replacements& repl_;
    size_t pos_ = 0;
    Token tok_{Token::End, {}};
};

// Closes the key on every way out of Register and Unregister. Out exposes the handle without
// closing what is already in it, so fill each holder once.
class KeyHolder {
public:
    KeyHolder() = default;
    ~KeyHolder() {
        if (h_) RegCloseKey(h_);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    HKEY* Out() { return &h_; }
    HKEY Get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

HRESULT Win32(LONG e) { return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e)); }

// A key that is already gone counts as deleted, so a first ForceRemove and a repeated
// unregistration succeed.
LONG DeleteTree(HKEY parent, const std::u16string& name) {
    LONG e = RegDeleteTreeW(parent, name.c_str());
    return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

// Applies the nodes in script order, each key before its children, and stops at the first error,
// leaving the cleanup to Run.
HRESULT Register(HKEY parent, const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
        if (n.isValue) {
            HRESULT hr = Win32(RegSetValueExW(parent, n.name.c_str(), 0, n.value.type, n.value.data.data(),
                                              static_cast<DWORD>(n.value.data.size())));
            if (FAILED(hr)) return hr;
            continue;
        }
        // Delete removes the key and goes no further; ForceRemove removes it and then creates it
        // anew. Without either, RegCreateKeyExW opens an existing key and keeps what it holds.
        if (n.remove || n.forceRemove) {
            HRESULT hr = Win32(DeleteTree(parent, n.name));
            if (FAILED(hr)) return hr;
            if (n.remove) continue;
        }
        KeyHolder key;
        HRESULT hr = Win32(RegCreateKeyExW(parent, n.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(),
                                           nullptr));
        if (FAILED(hr)) return hr;
        if (n.hasValue) {
            hr = Win32(RegSetValueExW(key.Get(), nullptr, 0, n.value.type, n.value.data.data(),
                                      static_cast<DWORD>(n.value.data.size())));
            if (FAILED(hr)) return hr;
        }
        hr = Register(key.Get(), n.children);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// A key without NoRemove goes with its whole subtree, including entries the script never named. A
// NoRemove key stays and only its children are visited, which is how Val lines come to be deleted
// one by one.
HRESULT Unregister(HKEY parent, const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
        if (n.isValue) {
            LONG e = RegDeleteValueW(parent, n.name.c_str());
            if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return Win32(e);
            continue;
        }
        // A Delete line created nothing, so there is nothing to take back.
        if (n.remove) continue;
        if (!n.noRemove) {
            HRESULT hr = Win32(DeleteTree(parent, n.name));
            if (FAILED(hr)) return hr;
            continue;
        }
        KeyHolder key;
        LONG e = RegOpenKeyExW(parent, n.name.c_str(), 0, KEY_ALL_ACCESS, key.Out());
        if (e == ERROR_FILE_NOT_FOUND) continue;
        if (e != ERROR_SUCCESS) return Win32(e);
        HRESULT hr = Unregister(key.Get(), n.children);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

// Replacements stay in place for later scripts until ClearReplacements is called.
HRESULT CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) {
    if (!key || !item) return E_INVALIDARG;
    try {
        replacements_.emplace_back(qb::WView(key), qb::WView(item));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegObject::ClearReplacements() {
    replacements_.clear();
    return S_OK;
}

HRESULT CRegObject::Run(LPCOLESTR script, bool doRegister) {
    if (!script) return E_INVALIDARG;
    try {
        std::vector<Root> roots;
        Parser parser(qb::WView(script), replacements_);
        if (!parser.Parse(&roots)) return DISP_E_EXCEPTION;
        HRESULT hr = S_OK;
        for (const Root& r : roots) {
            hr = doRegister ? Register(r.key, r.children) : Unregister(r.key, r.children);
            if (FAILED(hr)) break;
        }
        // The rollback covers all roots, since entries that were never written count as already
        // deleted. Its own results are dropped so that the caller gets the first error.
        if (FAILED(hr) && doRegister) {
            // Take back what a failed registration wrote.
            for (const Root& r : roots) Unregister(r.key, r.children);
        }
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegObject::StringRegister(LPCOLESTR script) { return Run(script, true); }
HRESULT CRegObject::StringUnregister(LPCOLESTR script) { return Run(script, false); }

HRESULT CRegObject::RunResource(LPCOLESTR moduleFileName, LPCOLESTR name, LPCOLESTR type, bool doRegister) {
    if (!moduleFileName || !name || !type) return E_INVALIDARG;
    HMODULE module = LoadLibraryExW(moduleFileName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    HRESULT hr;
    // An allocation failure is turned into hr here so that FreeLibrary below is still reached.
    try {
        HRSRC res = FindResourceW(module, name, type);
        HGLOBAL mem = res ? LoadResource(module, res) : nullptr;
        const auto* data = mem ? static_cast<const unsigned char*>(LockResource(mem)) : nullptr;
        if (!data) {
            hr = HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
        } else {
            DWORD size = SizeofResource(module, res);
            std::u16string text;
            // A leading FF FE marks UTF-16 with the low byte first, so 48 00 becomes H; an odd
            // last byte is dropped. Other data goes to qb::ToUtf16 whole.
            if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
                for (DWORD i = 2; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
            } else {
                text = qb::ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
            }
            // A resource may end in NULs.
            while (!text.empty() && text.back() == u'\0') text.pop_back();
            // Run takes a NUL-terminated string, so a NUL in the middle would cut the script
            // short; it is refused instead.
            hr = text.find(u'\0') == std::u16string::npos ? Run(text.c_str(), doRegister) : DISP_E_EXCEPTION;
        }
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    FreeLibrary(module);
    return hr;
}

HRESULT CRegObject::ResourceRegister(LPCOLESTR moduleFileName, UINT resourceId, LPCOLESTR type) {
    // MAKEINTRESOURCEW carries the number in the pointer, so resource 0 becomes a null name and is
    // refused with E_INVALIDARG.
    return RunResource(moduleFileName, MAKEINTRESOURCEW(resourceId), type, true);
}
HRESULT CRegObject::ResourceUnregister(LPCOLESTR moduleFileName, UINT resourceId, LPCOLESTR type) {
    return RunResource(moduleFileName, MAKEINTRESOURCEW(resourceId), type, false);
}
HRESULT CRegObject::ResourceRegisterSz(LPCOLESTR moduleFileName, LPCOLESTR resourceName, LPCOLESTR type) {
    return RunResource(moduleFileName, resourceName, type, true);
}
HRESULT CRegObject::ResourceUnregisterSz(LPCOLESTR moduleFileName, LPCOLESTR resourceName, LPCOLESTR type) {
    return RunResource(moduleFileName, resourceName, type, false);
}

}  // namespace ATL
