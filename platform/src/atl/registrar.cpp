// The registrar: parses a registry script into a tree, then applies it.
// Replacements are made inside the words of the script after it was cut into
// tokens, so a replacement text (a module path with a quote in it, say) can
// never change the structure of the script. A registration keeps a log of
// what it changed, so that a failed one takes back exactly that.
#include <atl/registrar.h>

#include <qb/text.h>
#include <win/windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace ATL {
namespace {

// Carries out registry scripts that arrive as strings or as module resources. Parser reads the
// text one token ahead and builds a tree of Node for each root key, and the registry is untouched
// until the whole script has parsed. Registering walks the trees through one Registration, whose
// log lets TakeBack undo the earlier roots too when a later one fails. Unregistering walks the
// same trees through Unregister, which logs nothing and stops at the first failure. Replacements
// must be added before a script is run, because they are applied while it is parsed.
struct Token {
    enum Kind { Word, Quoted, Open, Close, Equals, End } kind;
    std::u16string text;
};

// Holds the type and the exact bytes handed to RegSetValueExW, so strings carry their terminators
// in data.
struct Value {
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
};

// One entry of a body. A "Val" entry uses only name and value, while a key entry may combine
// flags, a default value and children.
struct Node {
    bool isValue = false;  // a "Val" line
    bool noRemove = false;
    bool forceRemove = false;
    bool remove = false;  // "Delete"
    std::u16string name;
    // On a key this means that "=" gave it a default value; without it, registration leaves an
    // existing default value alone.
    bool hasValue = false;
    Value value;
    std::vector<Node> children;
};

struct Root {
    HKEY key;
    std::vector<Node> children;
};

using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;

// Keys nest at most this deep (the platform's registry holds no deeper tree);
// a deeper script is refused before it can exhaust the stack.
constexpr int kMaxDepth = 512;

// A recursive descent parser. Each parsing method expects tok_ to be the first token of its part
// and, on success, leaves tok_ on the token just after it. Once any of them returns false the
// parse is over and tok_ must not be used further.
class Parser {
public:
    // Both the text and the replacements are only referred to, so they must outlive the parser.
    Parser(std::u16string_view text, const Replacements& repl) : text_(text), repl_(repl) {}

    // An empty script succeeds with no roots. On failure the vector may already hold earlier
    // roots, so the caller must discard it.
    bool Parse(std::vector<Root>* roots) {
        if (!Next()) return false;
        while (tok_.kind != Token::End) {
            if (tok_.kind != Token::Word) return false;
            Root root;
            if (!RootKey(tok_.text, &root.key)) return false;
            if (!Next() || tok_.kind != Token::Open || !Next()) return false;
            if (!Body(&root.children, false, 1)) return false;
            roots->push_back(std::move(root));
        }
        return true;
    }

private:
    // Only these four roots are accepted, in short or long form and in any letter case; any other
    // name refuses the script.
    static bool RootKey(const std::u16string& w, HKEY* key) {
        struct RootName {
            const char16_t* shortName;
            const char16_t* longName;
            HKEY key;
        };
        const RootName roots[] = {{u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                           {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                           {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                           {u"HKU", u"HKEY_USERS", HKEY_USERS}};
        for (const RootName& r : roots)
            if (qb::EqualsNoCase(w, r.shortName) || qb::EqualsNoCase(w, r.longName)) {
                *key = r.key;
                return true;
            }
        return false;
    }

    // Keys and values up to the closing brace (which is consumed); `depth`
    // counts the braces open around them.
    bool Body(std::vector<Node>* out, bool allowValues, int depth) {
        // The body of a root has depth 1, so 512 nested braces pass and the 513th is refused.
        if (depth > kMaxDepth) return false;
        while (true) {
            if (tok_.kind == Token::Close) return Next();
            // The end of the text inside an open body also lands here, so a missing closing brace
            // is an error.
            if (tok_.kind != Token::Word && tok_.kind != Token::Quoted) return false;
            Node n;
            // Only the bare word starts a value entry; a quoted 'Val' is the name of a key.
            if (tok_.kind == Token::Word && qb::EqualsNoCase(tok_.text, u"Val")) {
                // False just for the body directly under a root, so named values can be set in a
                // script's keys but not in the root itself.
                if (!allowValues) return false;
                n.isValue = true;
                if (!Next() || (tok_.kind != Token::Word && tok_.kind != Token::Quoted)) return false;
                n.name = tok_.text;
                if (!Next() || tok_.kind != Token::Equals || !Next() || !ParseValue(&n.value)) return false;
                n.hasValue = true;
                out->push_back(std::move(n));
                continue;
            }
            // Flags may come in any order, and the first token that is not a flag is the name. A
            // key that is itself called Delete or NoRemove must therefore be quoted.
            while (tok_.kind == Token::Word) {
                if (qb::EqualsNoCase(tok_.text, u"NoRemove")) n.noRemove = true;
                else if (qb::EqualsNoCase(tok_.text, u"ForceRemove")) n.forceRemove = true;
                else if (qb::EqualsNoCase(tok_.text, u"Delete")) n.remove = true;
                else break;
                if (!Next()) return false;
            }
            if (tok_.kind != Token::Word && tok_.kind != Token::Quoted) return false;
            n.name = tok_.text;
            // Each node must stand for exactly one key level. With a backslash, one create call
            // could make several keys while the log records one, and an empty name would mean the
            // parent key itself.
            if (n.name.empty() || n.name.find(u'\\') != std::u16string::npos) return false;
            if (!Next()) return false;
            if (tok_.kind == Token::Equals) {
                if (!Next() || !ParseValue(&n.value)) return false;
                n.hasValue = true;
            }
            if (tok_.kind == Token::Open) {
                if (!Next() || !Body(&n.children, true, depth + 1)) return false;
            }
            out->push_back(std::move(n));
        }
    }

    // Reads a one-letter type and then its data, as in d '10'. A failure may leave the value half
    // filled, which does no harm because the whole parse is then dropped.
    bool ParseValue(Value* v) {
        if (tok_.kind != Token::Word || tok_.text.size() != 1) return false;
        char16_t type = tok_.text[0];
        if (!Next() || (tok_.kind != Token::Quoted && tok_.kind != Token::Word)) return false;
        // This refers to the current token, so Next may only be called once the data has been
        // converted.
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
                    // This ends the last string, and the terminator copied below ends the list.
                    // The text a\0b becomes a, NUL, b, NUL, NUL: 5 units, or 10 bytes.
                    multi += u'\0';
                    s = multi;
                    v->type = REG_MULTI_SZ;
                } else {
                    v->type = REG_SZ;
                }
                const auto* p = reinterpret_cast<const BYTE*>(s.c_str());
                // The extra unit is the terminator of c_str, so s 'ab' stores 6 bytes.
                v->data.assign(p, p + (s.size() + 1) * sizeof(char16_t));
                break;
            }
            case u'd':
            case u'D': {
                std::string n = qb::ToUtf8(t);
                // strtoull would accept a sign and wrap a negative number round, and it would read
                // empty text as 0 with nothing left over, so both are refused first.
                if (n.empty() || n[0] == '-' || n[0] == '+') return false;
                char* end = nullptr;
                // Base 0 lets the prefix choose the base: 10 is ten, 0x10 is sixteen and 010 is
                // eight.
                unsigned long long x = std::strtoull(n.c_str(), &end, 0);
                // Trailing characters, as in 12x, leave end short of the terminator. A number too
                // big for strtoull comes back as its maximum and so fails the range check as well.
                if (*end != '\0' || x > 0xFFFFFFFFull) return false;
                DWORD d = static_cast<DWORD>(x);
                v->type = REG_DWORD;
                v->data.resize(4);
                // Stores the low byte first whatever the host's byte order: 0x01020304 becomes 04
                // 03 02 01.
                for (int i = 0; i < 4; ++i) v->data[i] = static_cast<BYTE>(d >> (8 * i));
                break;
            }
            case u'b':
            case u'B': {
                // Two digits make one byte, so 0aFF gives 0A FF and an odd count is refused. Empty
                // text gives a value of no bytes.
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

    // Expands %name% in a single pass, and %% gives one percent sign. With MODULE set to C:\a.dll,
    // %MODULE%,1 becomes C:\a.dll,1. Inserted text is not scanned again, so a percent sign inside
    // a replacement stays as it is. An unpaired percent sign or an unknown name fails the parse.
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
                // The search runs on after a match, so when a name was added twice the later text
                // wins.
                for (const auto& r : repl_)
                    if (qb::EqualsNoCase(r.first, name)) found = &r.second;
                if (!found) return false;
                out += *found;
            }
            // Moves to the closing percent sign, which the loop's own increment then steps over.
            i = close;
        }
        *s = std::move(out);
        return true;
    }

    // Reaching the end of the text is a success that yields End, and further calls yield End
    // again. False means an unclosed quote or a failed substitution.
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
                    // A doubled quote stands for one quote inside the text: 'it''s' yields it's.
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
            if (tok_.text == u"{") tok_.kind = Token::Open;
            else if (tok_.text == u"}") tok_.kind = Token::Close;
            else if (tok_.text == u"=") tok_.kind = Token::Equals;
        }
        // The kind is already settled here, so a word whose replacement is "{" stays a Word and
        // opens no body. Quoted text is expanded as well.
        return Substitute(&tok_.text);
    }

    std::u16string_view text_;
    const Replacements& repl_;
    size_t pos_ = 0;
    // The one token of lookahead; it means nothing until the first call of Next.
    Token tok_{Token::End, {}};
};

// Closes its key on every way out of a scope. Copying is disabled because two holders would close
// the same handle.
class KeyHolder {
public:
    KeyHolder() = default;
    ~KeyHolder() {
        if (h_) RegCloseKey(h_);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    // Does not close a key already held, so use each holder for one open or create call only.
    HKEY* Out() { return &h_; }
    HKEY Get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// Registry errors are positive numbers that FAILED would take for success. Access denied, 5,
// becomes 0x80070005.
HRESULT Win32(LONG e) { return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e)); }

// A tree that is already gone counts as deleted, so unregistering twice does not fail.
LONG DeleteTree(HKEY parent, const std::u16string& name) {
    LONG e = RegDeleteTreeW(parent, name.c_str());
    return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

// Keys directly under a root get no leading backslash, so the result can be opened relative to the
// root handle.
std::u16string Join(const std::u16string& path, const std::u16string& name) {
    return path.empty() ? name : path + u"\\" + name;
}

// A null name addresses a key's default value. The pointer is good only while the string lives
// unchanged.
const WCHAR* NameOrDefault(const std::u16string& name) { return name.empty() ? nullptr : name.c_str(); }

struct SavedValue {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Asks for the size first and then for the data. The name is filled in even on failure, because
// SetValue still needs it to log a value that did not exist.
LONG ReadValue(HKEY key, const std::u16string& name, SavedValue* out) {
    out->name = name;
    DWORD size = 0;
    LONG e = RegQueryValueExW(key, NameOrDefault(name), nullptr, &out->type, nullptr, &size);
    if (e != ERROR_SUCCESS) return e;
    out->data.resize(size);
    e = RegQueryValueExW(key, NameOrDefault(name), nullptr, &out->type, out->data.data(), &size);
    out->data.resize(size);
    return e;
}

LONG WriteValue(HKEY key, const SavedValue& v) {
    return RegSetValueExW(key, NameOrDefault(v.name), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
}

// A key with everything below it, as it was before a registration removed it.
struct SavedKey {
    std::u16string name;
    std::u16string keyClass;
    std::vector<SavedValue> values;
    std::vector<SavedKey> children;
};

// Copies the key depth first and gives up at the first error, so a tree counts as saved only when
// all of it was read.
LONG SaveKey(HKEY key, const std::u16string& name, SavedKey* out) {
    out->name = name;
    DWORD cchClass = 0, subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0;
    LONG e = RegQueryInfoKeyW(key, nullptr, &cchClass, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxValueName,
                              nullptr, nullptr, nullptr);
    if (e != ERROR_SUCCESS) return e;
    if (cchClass) {
        // The reported length leaves out the terminator, so one unit is added for the call and
        // trimmed off afterwards.
        out->keyClass.resize(cchClass + 1);
        DWORD cch = cchClass + 1;
        e = RegQueryInfoKeyW(key, out->keyClass.data(), &cch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr);
        if (e != ERROR_SUCCESS) return e;
        out->keyClass.resize(cch);
    }
    // One buffer serves both value names and subkey names, so it takes the longer maximum plus a
    // terminator.
    std::u16string buffer(std::max(maxValueName, maxSubKey) + 1, u'\0');
    for (DWORD i = 0; i < values; ++i) {
        // The call overwrites cch with the length of the name, so the full capacity must be set
        // again on each pass.
        DWORD cch = static_cast<DWORD>(buffer.size());
        e = RegEnumValueW(key, i, buffer.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        SavedValue v;
        if (e == ERROR_SUCCESS) e = ReadValue(key, buffer.substr(0, cch), &v);
        if (e != ERROR_SUCCESS) return e;
        out->values.push_back(std::move(v));
    }
    for (DWORD i = 0; i < subKeys; ++i) {
        DWORD cch = static_cast<DWORD>(buffer.size());
        e = RegEnumKeyExW(key, i, buffer.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        if (e != ERROR_SUCCESS) return e;
        std::u16string childName = buffer.substr(0, cch);
        KeyHolder child;
        e = RegOpenKeyExW(key, childName.c_str(), 0, KEY_READ, child.Out());
        SavedKey saved;
        if (e == ERROR_SUCCESS) e = SaveKey(child.Get(), childName, &saved);
        if (e != ERROR_SUCCESS) return e;
        out->children.push_back(std::move(saved));
    }
    return ERROR_SUCCESS;
}

// Carries on past a value or child that fails, to bring back as much as possible, and returns the
// last error met.
LONG RestoreKey(HKEY parent, const SavedKey& saved) {
    KeyHolder key;
    std::u16string keyClass = saved.keyClass;
    LONG e = RegCreateKeyExW(parent, saved.name.c_str(), 0, keyClass.empty() ? nullptr : keyClass.data(), 0,
                             KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
    if (e != ERROR_SUCCESS) return e;
    for (const SavedValue& v : saved.values)
        if (LONG w = WriteValue(key.Get(), v); w != ERROR_SUCCESS) e = w;
    for (const SavedKey& child : saved.children)
        if (LONG r = RestoreKey(key.Get(), child); r != ERROR_SUCCESS) e = r;
    return e;
}

// Applies a script's keys and logs each change it makes: a key it created,
// a value it set (with the value it replaced, if any) and a tree it removed
// (saved whole first). TakeBack undoes the log from its end, so a failed
// registration leaves every key and value that was there before it.
class Registration {
public:
    HRESULT Apply(HKEY root, const std::vector<Node>& nodes) { return Keys(root, root, std::u16string(), nodes); }

    void TakeBack() {
        // Later changes rest on earlier ones, hence the reverse order. A ForceRemove key logs
        // Removed, Created and SetValue; going backwards, the value is undone, the new key is
        // deleted, and only then does the old tree return to its place.
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            switch (step->kind) {
                case Step::Created:
                    DeleteTree(step->root, step->path);
                    break;
                case Step::SetValue: {
                    KeyHolder key;
                    if (RegOpenKeyExW(step->root, step->path.c_str(), 0, KEY_ALL_ACCESS, key.Out()) != ERROR_SUCCESS)
                        break;
                    if (step->existed) WriteValue(key.Get(), step->value);
                    else RegDeleteValueW(key.Get(), NameOrDefault(step->value.name));
                    break;
                }
                case Step::Removed: {
                    KeyHolder parent;
                    // An empty path means the tree stood directly under the root, whose handle
                    // serves as the parent.
                    if (step->path.empty()) {
                        RestoreKey(step->root, step->tree);
                    } else if (RegOpenKeyExW(step->root, step->path.c_str(), 0, KEY_ALL_ACCESS, parent.Out()) ==
                               ERROR_SUCCESS) {
                        RestoreKey(parent.Get(), step->tree);
                    }
                    break;
                }
            }
        }
        // With the log empty, a second call changes nothing.
        steps_.clear();
    }

private:
    struct Step {
        enum Kind { Created, SetValue, Removed };
        Step(Kind k, HKEY r, std::u16string p) : kind(k), root(r), path(std::move(p)) {}
        Kind kind;
        HKEY root;
        std::u16string path;  // the key created, the value's key, or the removed tree's parent
        bool existed = false;
        SavedValue value;  // the value before (its name alone when there was none)
        SavedKey tree;
    };

    // Reads the old value before writing the new one, and logs the step only once the write has
    // succeeded, so TakeBack never undoes a write that did not happen.
    HRESULT SetValue(HKEY root, HKEY key, const std::u16string& path, const std::u16string& name, const Value& v) {
        Step step(Step::SetValue, root, path);
        LONG e = ReadValue(key, name, &step.value);
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return Win32(e);  // nothing to put back: not changed
        step.existed = e == ERROR_SUCCESS;
        HRESULT hr = Win32(RegSetValueExW(key, NameOrDefault(name), 0, v.type, v.data.data(),
                                          static_cast<DWORD>(v.data.size())));
        if (SUCCEEDED(hr)) steps_.push_back(std::move(step));
        return hr;
    }

    // Saves the tree, deletes it and then logs it. A key that does not exist is a success with
    // nothing to log.
    HRESULT RemoveTree(HKEY root, HKEY parent, const std::u16string& path, const std::u16string& name) {
        Step step(Step::Removed, root, path);
        {
            // The inner scope closes this handle before the tree is deleted.
            KeyHolder key;
            LONG e = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, key.Out());
            if (e == ERROR_FILE_NOT_FOUND) return S_OK;
            if (e == ERROR_SUCCESS) e = SaveKey(key.Get(), name, &step.tree);
            if (e != ERROR_SUCCESS) return Win32(e);  // what cannot be put back is not removed
        }
        HRESULT hr = Win32(DeleteTree(parent, name));
        if (SUCCEEDED(hr)) steps_.push_back(std::move(step));
        return hr;
    }

    // parent is the open handle of the key that path names. Both are needed: the handle for the
    // changes made now, the path for the log, since TakeBack runs after these handles are closed.
    HRESULT Keys(HKEY root, HKEY parent, const std::u16string& path, const std::vector<Node>& nodes) {
        for (const Node& n : nodes) {
            if (n.isValue) {
                if (HRESULT hr = SetValue(root, parent, path, n.name, n.value); FAILED(hr)) return hr;
                continue;
            }
            if (n.remove || n.forceRemove) {
                if (HRESULT hr = RemoveTree(root, parent, path, n.name); FAILED(hr)) return hr;
                // Delete ends here, so a value or children given for such a key are not applied.
                // ForceRemove goes on and builds the key afresh.
                if (n.remove) continue;
            }
            std::u16string keyPath = Join(path, n.name);
            KeyHolder key;
            DWORD disposition = 0;
            // Opens the key if it exists and creates it otherwise; the disposition tells which.
            HRESULT hr = Win32(RegCreateKeyExW(parent, n.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                               key.Out(), &disposition));
            if (FAILED(hr)) return hr;
            // A key that was already there is not logged, so taking back never deletes it and
            // undoes only the changes made inside it.
            if (disposition == REG_CREATED_NEW_KEY) steps_.emplace_back(Step::Created, root, keyPath);
            if (n.hasValue) {
                hr = SetValue(root, key.Get(), keyPath, std::u16string(), n.value);
                if (FAILED(hr)) return hr;
            }
            hr = Keys(root, key.Get(), keyPath, n.children);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    std::vector<Step> steps_;
};

// Walks the tree as registration does, but takes entries away. Values and keys that are already
// missing are passed over; any other error stops the walk, and what was removed until then stays
// removed.
HRESULT Unregister(HKEY parent, const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
        if (n.isValue) {
            LONG e = RegDeleteValueW(parent, n.name.c_str());
            if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return Win32(e);
            continue;
        }
        // Registration only removes such a key and never creates it, so there is nothing to take
        // away.
        if (n.remove) continue;
        // Without NoRemove the whole key goes, including subkeys and values the script does not
        // mention, so its children need no visit.
        if (!n.noRemove) {
            HRESULT hr = Win32(DeleteTree(parent, n.name));
            if (FAILED(hr)) return hr;
            continue;
        }
        // A NoRemove key stays, along with its default value, and only the entries listed under it
        // are handled.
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

// Adding a name again does not replace the earlier entry, but the later one wins when a script is
// parsed.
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

// Parses everything first, so a malformed script returns DISP_E_EXCEPTION with the registry
// unchanged. Roots are then handled in script order up to the first failure.
HRESULT CRegObject::Run(LPCOLESTR script, bool doRegister) {
    if (!script) return E_INVALIDARG;
    try {
        std::vector<Root> roots;
        Parser parser(qb::WView(script), replacements_);
        if (!parser.Parse(&roots)) return DISP_E_EXCEPTION;
        HRESULT hr = S_OK;
        Registration registration;
        for (const Root& r : roots) {
            hr = doRegister ? registration.Apply(r.key, r.children) : Unregister(r.key, r.children);
            if (FAILED(hr)) break;
        }
        // After a failed unregistration the log is empty, so this does nothing in that case.
        if (FAILED(hr)) registration.TakeBack();
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegObject::StringRegister(LPCOLESTR script) { return Run(script, true); }
HRESULT CRegObject::StringUnregister(LPCOLESTR script) { return Run(script, false); }

// Turns a resource into script text and hands it to Run. Every path after a successful load
// reaches FreeLibrary, since running out of memory is caught inside.
HRESULT CRegObject::RunResource(LPCOLESTR moduleFileName, LPCOLESTR name, LPCOLESTR type, bool doRegister) {
    if (!moduleFileName || !name || !type) return E_INVALIDARG;
    // Loading as a data file gives access to the resources without running the module's code.
    HMODULE module = LoadLibraryExW(moduleFileName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    HRESULT hr;
    try {
        HRSRC res = FindResourceW(module, name, type);
        HGLOBAL mem = res ? LoadResource(module, res) : nullptr;
        const auto* data = mem ? static_cast<const unsigned char*>(LockResource(mem)) : nullptr;
        if (!data) {
            hr = HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
        } else {
            DWORD size = SizeofResource(module, res);
            std::u16string text;
            // The bytes FF FE mark little-endian UTF-16, so 48 00 after them reads as H. An odd
            // byte at the end is dropped.
            if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
                for (DWORD i = 2; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
            } else {
                text = qb::ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
            }
            // A resource may end in NULs.
            while (!text.empty() && text.back() == u'\0') text.pop_back();
            // Run takes a NUL-terminated string, so a NUL in the middle would silently cut the
            // script short; such a resource is refused instead.
            hr = text.find(u'\0') == std::u16string::npos ? Run(text.c_str(), doRegister) : DISP_E_EXCEPTION;
        }
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // The text was copied out of the resource and Run has returned, so nothing needs the module
    // any more.
    FreeLibrary(module);
    return hr;
}

// The id travels as a pointer-sized name in the Win32 manner. Id 0 becomes a null name, which
// RunResource answers with E_INVALIDARG.
HRESULT CRegObject::ResourceRegister(LPCOLESTR moduleFileName, UINT resourceId, LPCOLESTR type) {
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
