// FindFirstFile / FindNextFile / FindClose with the platform's wildcards.
//
// The pattern is rewritten as the platform does before matching: "*.*"
// becomes "*"; a "?" becomes a question mark that may match nothing at a dot
// or at the end of the name; a "." before "?" or "*" or at the end becomes a
// dot that may match the end of the name; a "*" before a "." becomes a star
// that stops at the name's last dot. Matching ignores case and looks at the
// long name only (the platform also tries the short name; nothing here relies
// on that).
#include "kernel/files_internal.h"

#include <qb/text.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <map>
#include <vector>

using namespace qb::kernel;

namespace {

// Turns one wildcard search into a finished list of results and then hands them out one at a time.
// The pattern is split into folder and last part; the folder is read and sorted, and the last part
// is compiled into the token characters below, which the matcher runs against the case-folded name
// of each entry. Matches become filled find records inside an object behind a handle, so later
// calls only move an index and never look at the disk again. The ANSI entry points run the same
// wide code and convert the record afterwards.
enum class Tok : char16_t {
    Star = 0xF001,     // any run of characters
    DosStar = 0xF002,  // any run that does not pass the name's last dot
    DosQm = 0xF003,    // one character, or nothing at a dot or the end
    DosDot = 0xF004,   // a dot, or nothing at the end
};

// Both pattern and name must go through FoldCase, or the plain comparison in Matcher would miss.
// Two examples: "foo.*" becomes f, o, o, DosDot, Star and so also finds "foo"; "*." becomes
// DosStar, DosDot and finds "readme" but not "a.txt".
std::u16string Compile(std::u16string_view pattern) {
    std::u16string folded = qb::FoldCase(pattern);
    // Without this case "*.*" would compile to DosStar, DosDot, Star. The single Star states
    // directly that names without a dot match too.
    if (folded == u"*.*") return std::u16string(1, static_cast<char16_t>(Tok::Star));
    std::u16string out;
    for (size_t i = 0; i < folded.size(); ++i) {
        char16_t c = folded[i];
        char16_t next = i + 1 < folded.size() ? folded[i + 1] : 0;
        if (c == u'*')
            out.push_back(static_cast<char16_t>(next == u'.' ? Tok::DosStar : Tok::Star));
        else if (c == u'?')
            out.push_back(static_cast<char16_t>(Tok::DosQm));
        else if (c == u'.' && (next == u'?' || next == u'*' || next == 0))
            out.push_back(static_cast<char16_t>(Tok::DosDot));
        else
            out.push_back(c);
    }
    return out;
}

// Whether the compiled pattern matches the (folded) name. Memoized over
// (pattern position, name position), so no pattern is exponential.
class Matcher {
public:
    // Holds references, so both strings must outlive the matcher. The table has one extra row and
    // column because either position may stand at the end.
    Matcher(const std::u16string& p, const std::u16string& n)
        : p_(p), n_(n), lastDot_(n.rfind(u'.')), memo_((p.size() + 1) * (n.size() + 1), 0) {}
    bool Run() { return At(0, 0); }

private:
    bool At(size_t i, size_t j) {
        // Zero means not computed yet, 1 a match and 2 a mismatch. The reference stays valid
        // through the recursion because the table is never resized.
        char& m = memo_[i * (n_.size() + 1) + j];
        if (m) return m == 1;
        bool r = Compute(i, j);
        m = r ? 1 : 2;
        return r;
    }
    // Each recursive call moves one token forward in the pattern, so the depth is bounded by the
    // pattern's length.
    bool Compute(size_t i, size_t j) {
        if (i == p_.size()) return j == n_.size();
        char16_t t = p_[i];
        bool atEnd = j == n_.size();
        switch (static_cast<Tok>(t)) {
            case Tok::Star:
                for (size_t k = j; k <= n_.size(); ++k)
                    if (At(i + 1, k)) return true;
                return false;
            case Tok::DosStar:
                for (size_t k = j; k <= n_.size(); ++k) {
                    if (At(i + 1, k)) return true;
                    // The test comes after the attempt at k, so the rest of the pattern may begin
                    // at the last dot but the star cannot swallow it. For "*.txt" on "a.b.txt" the
                    // star takes "a.b" and stops at index 3. A star that starts beyond the last
                    // dot runs to the end.
                    if (k < n_.size() && lastDot_ != std::u16string::npos && k == lastDot_) break;
                }
                return false;
            case Tok::DosQm:
                if (atEnd || n_[j] == u'.') return At(i + 1, j);
                return At(i + 1, j + 1);
            case Tok::DosDot:
                if (atEnd) return At(i + 1, j);
                return n_[j] == u'.' && At(i + 1, j + 1);
            default:
                return !atEnd && n_[j] == t && At(i + 1, j + 1);
        }
    }
    const std::u16string& p_;
    const std::u16string& n_;
    size_t lastDot_;
    std::vector<char> memo_;
};

bool Is83Char(char16_t c) {
    if (c >= 0x80) return false;
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
    return std::strchr("!#$%&'()-@^_`{}~", static_cast<char>(c)) != nullptr;
}

// The short name the platform would show beside a long one; empty when the
// name already has the 8.3 form.
std::u16string ShortName(const std::u16string& name, std::map<std::u16string, int>* used) {
    if (name == u"." || name == u"..") return {};
    size_t dot = name.rfind(u'.');
    std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
    std::u16string ext = dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
    // A leading dot leaves the base empty, so a name such as ".profile" is not plain and gets a
    // short name.
    bool plain = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
                 std::count(name.begin(), name.end(), u'.') <= 1 &&
                 std::all_of(name.begin(), name.end(), [](char16_t c) { return c == u'.' || Is83Char(c); });
    if (plain) return {};
    auto clean = [](const std::u16string& s, size_t max) {
        std::u16string out;
        for (char16_t c : s) {
            // The limit counts characters kept, not characters read, so skipped spaces and dots do
            // not use up room.
            if (out.size() == max) break;
            if (c == u' ' || c == u'.') continue;
            out.push_back(Is83Char(c) ? c : u'_');
        }
        return qb::FoldCase(out);
    };
    std::u16string stem = clean(base, 6);
    std::u16string tail = clean(ext, 3);
    std::u16string key = stem + u"." + tail;
    // Numbers run per stem and extension within one listing, so the result depends on the order in
    // which names are passed in.
    int n = ++(*used)[key];
    std::u16string number = qb::ToUtf16("~" + std::to_string(n));
    // The stem gives way to the number so that both fit in eight characters: a six-letter stem
    // stays whole before "~1" but loses its last letter before "~10".
    std::u16string out = stem.substr(0, 8 - std::min<size_t>(number.size(), 8)) + number;
    if (!tail.empty()) out += u"." + tail;
    return out;
}

// The state of one search. The entries are complete before the handle exists and do not change
// afterwards; the lock guards the index, which is the next entry to hand out.
class FindObject : public qb::KernelObject {
public:
    const char* KindName() const override { return "find"; }
    std::mutex lock;
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

// Cuts names that are too long and always terminates. The capacity counts characters, including
// the terminator, and must be at least 1.
void CopyName(const std::u16string& s, WCHAR* out, size_t capacity) {
    size_t n = std::min(s.size(), capacity - 1);
    std::memcpy(out, s.data(), n * sizeof(WCHAR));
    out[n] = 0;
}

HANDLE FindFirst(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    if (Injected("FindFirstFile")) return INVALID_HANDLE_VALUE;
    if (!pattern || !data) return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::u16string_view whole(pattern);
    // Either separator counts, and the folder keeps its trailing one: "C:\logs\*.txt" splits into
    // "C:\logs\" and "*.txt".
    size_t cut = whole.find_last_of(u"\\/");
    std::u16string folder = cut == std::u16string_view::npos ? std::u16string() : std::u16string(whole.substr(0, cut + 1));
    std::u16string last(cut == std::u16string_view::npos ? whole : whole.substr(cut + 1));
    // A pattern without a separator is searched for in the root; no current folder is consulted.
    if (folder.empty()) folder = qb::Current().IsDesktop() ? u"C:\\" : u"\\";
    if (last.empty()) return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::string host;
    DWORD error;
    if (!ResolvePath(folder.c_str(), &host, &error)) return FailWith(error, INVALID_HANDLE_VALUE);
    // Runs on the last part only, after the folder has resolved, so an unresolvable folder is
    // reported before a bad name. The wildcards "*" and "?" pass.
    for (char16_t c : last)
        if (c < 32 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u':')
            return FailWith(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    DIR* dir = opendir(host.c_str());
    if (!dir) return FailWith(errno == ENOTDIR ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::vector<std::pair<std::u16string, std::string>> names;  // (name, host name)
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        // Dropped here so that the rule below alone decides whether they are listed.
        if (n == "." || n == "..") continue;
        names.emplace_back(qb::ToUtf16(n), n);
    }
    closedir(dir);
    // The desktop's file system lists "." and ".." in every folder but a drive's root.
    bool isRoot = host.find('/', qb::Current().Root().size() + 1) == std::string::npos;
    // With a Root() of "/r", a host path "/r/c" has no slash from index 3 on and counts as a
    // drive's root, while "/r/c/logs" has one at index 4 and gets the dot entries.
    if (qb::Current().IsDesktop() && !isRoot) {
        names.emplace_back(u".", ".");
        names.emplace_back(u"..", "..");
    }
    // readdir promises no order; sorting fixes both the order of results and the numbering of
    // short names.
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return qb::FoldCase(a.first) < qb::FoldCase(b.first); });

    std::u16string compiled = Compile(last);
    auto find = std::make_shared<FindObject>();
    std::map<std::u16string, int> shortNames;
    for (const auto& [name, hostName] : names) {
        std::u16string folded = qb::FoldCase(name);
        // Must come before the match test: names that do not match still take their number, so a
        // file's short name is the same whatever the pattern.
        std::u16string alternate = ShortName(name, &shortNames);
        if (!Matcher(compiled, folded).Run()) continue;
        FileFacts facts;
        // The dot entries describe the folder itself and its parent, so their paths are derived
        // from the host path instead of being appended to it.
        std::string path = hostName == "." ? host : hostName == ".." ? host.substr(0, host.find_last_of('/')) : host + "/" + hostName;
        if (!StatFacts(path, false, &facts, &error)) continue;  // gone since the listing
        WIN32_FIND_DATAW d{};
        d.dwFileAttributes = facts.attributes;
        d.ftCreationTime = ToFileTime(facts.created);
        d.ftLastAccessTime = ToFileTime(facts.accessed);
        d.ftLastWriteTime = ToFileTime(facts.written);
        // The size is split into two 32-bit halves: 5368709120 bytes gives high 1 and low
        // 1073741824.
        d.nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
        d.nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFF);
        CopyName(name, d.cFileName, MAX_PATH);
        CopyName(alternate, d.cAlternateFileName, 14);
        find->entries.push_back(d);
    }
    if (find->entries.empty()) return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    *data = find->entries[0];
    // The first entry has already gone to the caller.
    find->next = 1;
    HANDLE h = MakeHandle(find);
    SetLastError(0);
    return h;
}

BOOL FindNext(HANDLE h, WIN32_FIND_DATAW* data) {
    if (Injected("FindNextFile")) return FALSE;
    auto find = Lookup<FindObject>(h);
    if (!find) return Fail(ERROR_INVALID_HANDLE);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    // Reading the entry and advancing the index form one step, so two threads sharing a handle get
    // different entries.
    std::lock_guard<std::mutex> lock(find->lock);
    // The index stays at the end, so further calls keep failing the same way and leave the
    // caller's record untouched.
    if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    *data = find->entries[find->next++];
    return TRUE;
}

void ToAnsi(const WIN32_FIND_DATAW& w, WIN32_FIND_DATAA* a) {
    a->dwFileAttributes = w.dwFileAttributes;
    a->ftCreationTime = w.ftCreationTime;
    a->ftLastAccessTime = w.ftLastAccessTime;
    a->ftLastWriteTime = w.ftLastWriteTime;
    a->nFileSizeHigh = w.nFileSizeHigh;
    a->nFileSizeLow = w.nFileSizeLow;
    a->dwReserved0 = w.dwReserved0;
    a->dwReserved1 = w.dwReserved1;
    std::string name = WideToAnsi(qb::WView(w.cFileName));
    std::string alt = WideToAnsi(qb::WView(w.cAlternateFileName));
    // Clearing first and copying at most one byte less than the array leaves a terminator even
    // when a converted name is cut.
    std::memset(a->cFileName, 0, sizeof a->cFileName);
    std::memset(a->cAlternateFileName, 0, sizeof a->cAlternateFileName);
    std::memcpy(a->cFileName, name.data(), std::min(name.size(), sizeof a->cFileName - 1));
    std::memcpy(a->cAlternateFileName, alt.data(), std::min(alt.size(), sizeof a->cAlternateFileName - 1));
}

}  // namespace

extern "C" {

QB_API HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) { return FindFirst(pattern, data); }

QB_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    // Checked here because FindFirst is given the local record and cannot notice that the caller's
    // is null.
    if (!pattern || !data) return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::u16string wide = AnsiToWide(pattern);
    WIN32_FIND_DATAW w;
    HANDLE h = FindFirst(wide.c_str(), &w);
    if (h != INVALID_HANDLE_VALUE) ToAnsi(w, data);
    return h;
}

QB_API BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) { return FindNext(find, data); }

QB_API BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
    // Must precede FindNext, which would otherwise advance past an entry the caller never
    // receives.
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    WIN32_FIND_DATAW w;
    if (!FindNext(find, &w)) return FALSE;
    ToAnsi(w, data);
    return TRUE;
}

QB_API BOOL FindClose(HANDLE find) {
    if (Injected("FindClose")) return FALSE;
    if (!CloseHandleOf<FindObject>(find)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

}  // extern "C"
