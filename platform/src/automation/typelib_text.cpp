// Text form of a type library, the TYPELIB resource of our modules.
//
// One statement per line; '#' starts a comment line; words are separated by
// blanks; a quoted string "..." may hold \" and \\. Grammar:
//
//   library NAME {LIBID} version MAJOR.MINOR lcid NUMBER [helpstring "TEXT"]
//   importlib FILE
//   interface NAME {IID} base BASE [flags FLAG,FLAG...] [helpstring "TEXT"]
//     method|propget|propput DISPID NAME [helpstring "TEXT"]
//       param DIRECTION TYPE NAME          (DIRECTION: in, out, out,retval)
//   end
//   coclass NAME {CLSID} [noncreatable] [helpstring "TEXT"]
//     default INTERFACE | implements INTERFACE
//   end
//
// FLAG is one of dual, nonextensible, oleautomation, hidden. TYPE is BSTR,
// long, short, VARIANT_BOOL, DATE, double, VARIANT, IUnknown*, IDispatch* or
// the name of an interface of the library followed by '*'; out parameters are
// pointers (a '*' after the type).
#include "typelib_desc.h"

#include <qb/text.h>

#include <cstdlib>

namespace qb::automation {

namespace {

// Turns the text of a description into a LibDesc. ParseTypeLibText decodes the bytes to UTF-16,
// Tokenize cuts them into Lines of words, and Parser handles one statement per line, picked by its
// first word. Between lines the parser remembers the open type and its latest member, which is
// where params and implements lines go. Once all lines are read, Resolve looks up the names, since
// an interface may be used before it is defined. The first fault stops everything with a message,
// and the caller's LibDesc is written only on success.
struct Line {
    // Counted from 1 over all lines, blank and comment lines included, so messages match what an
    // editor shows.
    int number = 0;
    std::vector<std::u16string> words;
};

// Produces only lines with at least one word; Parser::Run reads words[0] without a check and
// depends on it.
bool Tokenize(std::u16string_view text, std::vector<Line>* lines, std::string* error) {
    int number = 0;
    size_t pos = 0;
    // A text ending in a line break gives one more, empty line here, which is then dropped.
    while (pos <= text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        Line line;
        line.number = number;
        size_t i = 0;
        while (i < raw.size()) {
            char16_t c = raw[i];
            // The carriage return counts as a blank, so files with CRLF line ends read the same.
            if (c == u' ' || c == u'\t' || c == u'\r') {
                ++i;
                continue;
            }
            // A '#' starts a comment only before the first word; later in the line it is part of a
            // word.
            if (c == u'#' && line.words.empty()) break;
            std::u16string word;
            if (c == u'"') {
                ++i;
                bool closed = false;
                while (i < raw.size()) {
                    char16_t q = raw[i++];
                    if (q == u'"') {
                        closed = true;
                        break;
                    }
                    // The character after a backslash is taken as it is, whatever it is: \" gives
                    // a quote and \n a plain n. A backslash at the end of the line leaves the
                    // string unclosed.
                    if (q == u'\\') {
                        if (i >= raw.size()) break;
                        q = raw[i++];
                    }
                    word += q;
                }
                if (!closed) {
                    *error = "line " + std::to_string(number) + ": unterminated string";
                    return false;
                }
                // A quoted word is marked so that it cannot pass for a keyword.
                word.insert(word.begin(), u'"');
            } else {
                // A quote ends a plain word even without a blank, so helpstring"x" is read as two
                // words.
                while (i < raw.size() && raw[i] != u' ' && raw[i] != u'\t' && raw[i] != u'\r' && raw[i] != u'"')
                    word += raw[i++];
            }
            line.words.push_back(std::move(word));
        }
        if (!line.words.empty()) lines->push_back(std::move(line));
        if (end == text.size()) break;
    }
    return true;
}

// Only Tokenize's mark can put a quote in front, since a plain word ends before one. The text
// "end" arrives as a quote followed by end, and so matches no keyword.
bool IsQuoted(const std::u16string& w) { return !w.empty() && w[0] == u'"'; }

// The whole word must be a number between lo and hi; *out is written only then.
bool ParseNumber(const std::u16string& w, long long lo, long long hi, long long* out) {
    if (w.empty() || IsQuoted(w) || w.size() > 20) return false;
    std::string s = ToUtf8(w);
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-zero octal: "0x409" is 1033 and "010" is 8. On
    // overflow strtoll returns its largest or smallest value, which the range test refuses because
    // callers pass narrower bounds.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// ASCII letters and underscores anywhere, digits and dots from the second character on. A quoted
// word fails on its mark.
bool IsIdentifier(const std::u16string& w) {
    if (w.empty() || w.size() > 255) return false;
    for (size_t i = 0; i < w.size(); ++i) {
        char16_t c = w[i];
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || (i > 0 && c >= u'0' && c <= u'9') ||
                  (i > 0 && c == u'.');
        if (!ok) return false;
    }
    return true;
}

// One type word that needs no definition in the text, and the VARTYPE it stands for.
struct BaseType {
    const char16_t* name;
    VARTYPE vt;
};
// Names are compared exactly, after the trailing '*' is taken off, so the interface entries appear
// without one.
const BaseType kBaseTypes[] = {{u"BSTR", VT_BSTR},   {u"long", VT_I4},       {u"short", VT_I2},
                               {u"VARIANT_BOOL", VT_BOOL}, {u"DATE", VT_DATE}, {u"double", VT_R8},
                               {u"VARIANT", VT_VARIANT},   {u"IUnknown", VT_UNKNOWN}, {u"IDispatch", VT_DISPATCH}};

// Serves one run: the state is not reset between runs, and both lib and error must outlive it.
class Parser {
public:
    Parser(LibDesc* lib, std::string* error) : lib_(lib), error_(error) {}

    bool Run(const std::vector<Line>& lines) {
        for (const Line& line : lines) {
            line_ = &line;
            const std::u16string& kw = line.words[0];
            bool ok;
            if (kw == u"library") ok = Library();
            else if (kw == u"importlib") ok = Import();
            else if (kw == u"interface") ok = Interface();
            else if (kw == u"coclass") ok = Coclass();
            else if (kw == u"method" || kw == u"propget" || kw == u"propput") ok = Member();
            else if (kw == u"param") ok = Param();
            else if (kw == u"default" || kw == u"implements") ok = Implements();
            else if (kw == u"end") ok = End();
            else ok = Fail("unknown statement");
            if (!ok) return false;
        }
        // With no current line, Fail leaves out the line number; the checks from here on concern
        // the text as a whole.
        line_ = nullptr;
        if (!haveLibrary_) return Fail("no library statement");
        // Needed because a type is closed only by its end statement; the text could stop inside
        // one.
        if (current_) return Fail("missing end");
        return Resolve();
    }

private:
    // Returns false so that a handler can report and leave in one statement.
    bool Fail(const std::string& what) {
        *error_ = (line_ ? "line " + std::to_string(line_->number) + ": " : std::string()) + what;
        return false;
    }

    // Optional trailing "helpstring TEXT" and bare flags; returns false on an
    // unknown word.
    bool Tail(size_t from, std::u16string* help, std::vector<std::u16string>* bare) {
        const auto& w = line_->words;
        for (size_t i = from; i < w.size(); ++i) {
            if (w[i] == u"helpstring") {
                // Checked before the text is taken, as substr(1) strips the quote mark and would
                // eat a real letter of a plain word.
                if (i + 1 >= w.size() || !IsQuoted(w[i + 1])) return Fail("helpstring needs a quoted text");
                *help = w[i + 1].substr(1);
                ++i;
            } else if (bare && !IsQuoted(w[i])) {
                bare->push_back(w[i]);
            } else {
                return Fail("unexpected word");
            }
        }
        return true;
    }

    bool Library() {
        const auto& w = line_->words;
        if (haveLibrary_) return Fail("second library statement");
        if (current_) return Fail("library inside a type");
        // The seven required words are checked by position; w[2], w[4] and w[6] are the LIBID,
        // version and lcid, each parsed below.
        if (w.size() < 7 || !IsIdentifier(w[1]) || w[3] != u"version" || w[5] != u"lcid")
            return Fail("library NAME {LIBID} version X.Y lcid N");
        lib_->name = w[1];
        if (!ParseGuidText(w[2], &lib_->libid)) return Fail("bad LIBID");
        // Splits at the first dot. "1.2.3" leaves "2.3" as the minor part, which is not a number
        // and is refused, as is a version without a dot.
        size_t dot = w[4].find(u'.');
        long long major, minor, lcid;
        if (dot == std::u16string::npos || !ParseNumber(w[4].substr(0, dot), 0, 0xFFFF, &major) ||
            !ParseNumber(w[4].substr(dot + 1), 0, 0xFFFF, &minor))
            return Fail("bad version");
        // Parsed as a signed 64-bit number, so the full unsigned 32-bit range fits and a negative
        // value is caught.
        if (!ParseNumber(w[6], 0, 0xFFFFFFFFLL, &lcid)) return Fail("bad lcid");
        lib_->major = static_cast<WORD>(major);
        lib_->minor = static_cast<WORD>(minor);
        lib_->lcid = static_cast<LCID>(lcid);
        haveLibrary_ = true;
        return Tail(7, &lib_->help, nullptr);
    }

    bool Import() {
        const auto& w = line_->words;
        if (w.size() != 2 || IsQuoted(w[1])) return Fail("importlib FILE");
        // Only recorded: Resolve does not look into imported files, so a type must be defined in
        // this text or be built in.
        lib_->imports.push_back(w[1]);
        return true;
    }

    bool Interface() {
        const auto& w = line_->words;
        if (current_) return Fail("interface inside a type");
        if (w.size() < 5 || !IsIdentifier(w[1]) || w[3] != u"base" || !IsIdentifier(w[4]))
            return Fail("interface NAME {IID} base BASE");
        TypeDesc t;
        t.kind = TKIND_INTERFACE;
        t.name = w[1];
        if (!ParseGuidText(w[2], &t.guid)) return Fail("bad IID");
        t.base = w[4];
        std::vector<std::u16string> bare;
        size_t i = 5;
        if (i < w.size() && w[i] == u"flags") {
            if (i + 1 >= w.size()) return Fail("flags needs a list");
            std::u16string list = w[i + 1];
            size_t p = 0;
            // "dual,hidden" is 11 long: the first round takes 0 to 4, the next starts at 5 and
            // takes "hidden", then p is 12 and the loop ends. The <= makes a trailing comma yield
            // an empty flag, which is refused.
            while (p <= list.size()) {
                size_t c = list.find(u',', p);
                if (c == std::u16string::npos) c = list.size();
                std::u16string f = list.substr(p, c - p);
                // A dual interface is also automation compatible, so both bits are set.
                if (f == u"dual") t.flags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
                else if (f == u"nonextensible") t.flags |= TYPEFLAG_FNONEXTENSIBLE;
                else if (f == u"oleautomation") t.flags |= TYPEFLAG_FOLEAUTOMATION;
                else if (f == u"hidden") t.flags |= TYPEFLAG_FHIDDEN;
                else return Fail("unknown flag");
                p = c + 1;
            }
            i += 2;
        }
        if (!Tail(i, &t.help, nullptr)) return false;
        return Begin(std::move(t));
    }

    bool Coclass() {
        const auto& w = line_->words;
        if (current_) return Fail("coclass inside a type");
        if (w.size() < 3 || !IsIdentifier(w[1])) return Fail("coclass NAME {CLSID}");
        TypeDesc t;
        t.kind = TKIND_COCLASS;
        t.name = w[1];
        // Coclasses can be created unless the text says noncreatable.
        t.flags = TYPEFLAG_FCANCREATE;
        if (!ParseGuidText(w[2], &t.guid)) return Fail("bad CLSID");
        std::vector<std::u16string> bare;
        if (!Tail(3, &t.help, &bare)) return false;
        for (const auto& b : bare) {
            if (b == u"noncreatable") t.flags &= static_cast<WORD>(~TYPEFLAG_FCANCREATE);
            else return Fail("unknown coclass attribute");
        }
        return Begin(std::move(t));
    }

    // Shared last step of Interface and Coclass; the type is complete but for its members when it
    // gets here.
    bool Begin(TypeDesc t) {
        for (const TypeDesc& other : lib_->types)
            if (other.name == t.name || other.guid == t.guid) return Fail("type defined twice");
        if (!haveLibrary_) return Fail("type before the library statement");
        lib_->types.push_back(std::move(t));
        // Points into the vector, which may move when it grows. It stays valid because no type can
        // be added while current_ is set, and End clears it.
        current_ = &lib_->types.back();
        func_ = nullptr;
        return true;
    }

    bool Member() {
        const auto& w = line_->words;
        if (!current_ || current_->kind != TKIND_INTERFACE) return Fail("member outside an interface");
        long long id;
        // DISPIDs are signed 32-bit, so negative ones are allowed.
        if (w.size() < 3 || !ParseNumber(w[1], INT32_MIN, INT32_MAX, &id) || !IsIdentifier(w[2]))
            return Fail("member DISPID NAME");
        FuncDesc f;
        f.memid = static_cast<MEMBERID>(id);
        f.kind = w[0] == u"method" ? INVOKE_FUNC : w[0] == u"propget" ? INVOKE_PROPERTYGET : INVOKE_PROPERTYPUT;
        f.name = w[2];
        if (!Tail(3, &f.help, nullptr)) return false;
        for (const FuncDesc& o : current_->funcs) {
            // A getter and a setter may share DISPID and name, but must share both. "propget 1
            // Count" with "propput 1 Count" passes; a second propget, a method 1 Count, or
            // "propput 2 Count" does not.
            bool accessorPair = o.memid == f.memid && EqualsNoCase(o.name, f.name) && o.kind != f.kind &&
                                o.kind != INVOKE_FUNC && f.kind != INVOKE_FUNC;
            if ((o.memid == f.memid || EqualsNoCase(o.name, f.name)) && !accessorPair)
                return Fail("member DISPID or name used twice");
        }
        current_->funcs.push_back(std::move(f));
        // Valid until the next member is pushed, and that push replaces it at once.
        func_ = &current_->funcs.back();
        return true;
    }

    bool Param() {
        const auto& w = line_->words;
        if (!func_) return Fail("param outside a member");
        // A direction is one word, so "out,retval" has to be written without a blank; with one
        // there would be five words.
        if (w.size() != 4 || !IsIdentifier(w[3])) return Fail("param DIRECTION TYPE NAME");
        ParamDesc p;
        if (w[1] == u"in") p.in = true;
        else if (w[1] == u"out") p.out = true;
        else if (w[1] == u"out,retval") p.out = p.retval = true;
        else return Fail("bad direction");
        // Kept as written; Resolve fills in vt and pointer.
        p.type = w[2];
        p.name = w[3];
        // Looks at the parameter before this one, so any parameter following a retval is refused.
        if (!func_->params.empty() && func_->params.back().retval) return Fail("retval must be last");
        for (const ParamDesc& o : func_->params)
            if (EqualsNoCase(o.name, p.name)) return Fail("parameter name used twice");
        func_->params.push_back(std::move(p));
        return true;
    }

    bool Implements() {
        const auto& w = line_->words;
        if (!current_ || current_->kind != TKIND_COCLASS) return Fail("implements outside a coclass");
        if (w.size() != 2 || !IsIdentifier(w[1])) return Fail("default|implements INTERFACE");
        // The default goes to the front wherever it is written: implements IA, default IB,
        // implements IC gives IB, IA, IC.
        if (w[0] == u"default") current_->implemented.insert(current_->implemented.begin(), w[1]);
        else current_->implemented.push_back(w[1]);
        return true;
    }

    bool End() {
        if (!current_ || line_->words.size() != 1) return Fail("end without a type");
        current_ = nullptr;
        // Cleared as well, or a param after end would still be added to the closed type's last
        // member.
        func_ = nullptr;
        return true;
    }

    // Exact, case-sensitive search. The pointer is good during Resolve, which adds no types.
    const TypeDesc* Find(const std::u16string& name) const {
        for (const TypeDesc& t : lib_->types)
            if (t.name == name) return &t;
        return nullptr;
    }

    // Types are resolved once every interface is known.
    bool Resolve() {
        for (TypeDesc& t : lib_->types) {
            // IUnknown and IDispatch are built in; any other base has to be an interface of this
            // text, before or after this one.
            if (t.kind == TKIND_INTERFACE && t.base != u"IUnknown" && t.base != u"IDispatch") {
                const TypeDesc* b = Find(t.base);
                if (!b || b->kind != TKIND_INTERFACE) return Fail("unknown base of " + ToUtf8(t.name));
            }
            for (const auto& name : t.implemented) {
                const TypeDesc* i = Find(name);
                if (!i || i->kind != TKIND_INTERFACE) return Fail("unknown interface " + ToUtf8(name));
            }
            for (FuncDesc& f : t.funcs) {
                for (ParamDesc& p : f.params) {
                    std::u16string base = p.type;
                    // Takes off a single '*'. "BSTR*" becomes VT_BSTR with pointer set, while
                    // "long**" leaves "long*", which no table or type matches.
                    if (!base.empty() && base.back() == u'*') {
                        p.pointer = true;
                        base.pop_back();
                    }
                    // Marks the type as not found yet; no entry of kBaseTypes uses it.
                    p.vt = VT_EMPTY;
                    for (const BaseType& b : kBaseTypes)
                        if (base == b.name) p.vt = b.vt;
                    if (p.vt == VT_EMPTY) {
                        const TypeDesc* i = Find(base);
                        if (!i || i->kind != TKIND_INTERFACE) return Fail("unknown type " + ToUtf8(p.type));
                        // An interface of the library counts as VT_DISPATCH if it is dual or names
                        // IDispatch as its direct base; a longer chain of bases is not followed.
                        p.vt = i->flags & TYPEFLAG_FDUAL || i->base == u"IDispatch" ? VT_DISPATCH : VT_UNKNOWN;
                        if (!p.pointer) return Fail("interface passed by value: " + ToUtf8(p.type));
                    } else if ((p.vt == VT_UNKNOWN || p.vt == VT_DISPATCH) && !p.pointer) {
                        return Fail("interface passed by value: " + ToUtf8(p.type));
                    }
                    // The callee writes through an out parameter, so it needs an address.
                    if (p.out && !p.pointer) return Fail("out parameter is no pointer: " + ToUtf8(p.name));
                }
            }
        }
        return true;
    }

    LibDesc* lib_;
    std::string* error_;
    const Line* line_ = nullptr;
    bool haveLibrary_ = false;
    TypeDesc* current_ = nullptr;
    FuncDesc* func_ = nullptr;
};

}  // namespace

bool ParseGuidText(std::u16string_view text, GUID* guid) {
    // 36 characters and two braces. The shape is checked here because CLSIDFromString also accepts
    // a program name, which must not pass for a GUID.
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    // A view need not end in a null, but CLSIDFromString expects one.
    std::u16string z(text);
    return SUCCEEDED(CLSIDFromString(z.c_str(), guid));
}

std::u16string GuidText(const GUID& guid) {
    OLECHAR buf[40];
    int n = StringFromGUID2(guid, buf, 40);
    // The count includes the terminator: 39 for a GUID, so 38 characters are kept.
    return n > 0 ? std::u16string(buf, static_cast<size_t>(n - 1)) : std::u16string();
}

HRESULT ParseTypeLibText(const void* data, size_t size, LibDesc* lib, std::string* error) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::u16string text;
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        // Low byte first; an odd last byte is ignored.
        for (size_t i = 2; i + 1 < size; i += 2)
            text += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    } else {
        // The UTF-8 mark has to be skipped, or it would become part of the first word and make it
        // an unknown statement.
        size_t skip = size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
        text = ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes) + skip, size - skip));
    }
    std::vector<Line> lines;
    // Filled in place of *lib, so that a text that fails halfway leaves the caller's description
    // untouched.
    LibDesc parsed;
    if (!Tokenize(text, &lines, error)) return TYPE_E_INVDATAREAD;
    Parser parser(&parsed, error);
    if (!parser.Run(lines)) return TYPE_E_INVDATAREAD;
    *lib = std::move(parsed);
    return S_OK;
}

}  // namespace qb::automation
