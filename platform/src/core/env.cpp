// Environment variables, one set per machine.
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/strings.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {

// Answers the Win32 calls that read, set and expand environment variables from a map held as
// machine state, not from the host's own environment. The extern "C" functions reach the current
// machine's map through Env(), while SetMachineEnvironment works on a machine it is handed. Names
// are case-folded to form the map key, so look-ups ignore case. The A functions convert their text
// and then share the wide-character path. One mutex per Environment guards its map and is held
// only inside Get, Set and Remove.
class Environment : public qb::MachineState {
public:
    explicit Environment(qb::Machine& m) {
        if (!m.IsDesktop()) return;  // the device's platform keeps no environment
        const char16_t* defaults[][2] = {
            {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
            {u"APPDATA", u"C:\\Users\\user\\AppData\\Roaming"},
            {u"CommonProgramFiles", u"C:\\Program Files\\Common Files"},
            {u"COMPUTERNAME", u"QBDESKTOP"},
            {u"HOMEDRIVE", u"C:"},
            {u"HOMEPATH", u"\\Users\\user"},
            {u"LOCALAPPDATA", u"C:\\Users\\user\\AppData\\Local"},
            {u"ProgramData", u"C:\\ProgramData"},
            {u"ProgramFiles", u"C:\\Program Files"},
            {u"SystemDrive", u"C:"},
            {u"SystemRoot", u"C:\\Windows"},
            {u"TEMP", u"C:\\Users\\user\\AppData\\Local\\Temp"},
            {u"TMP", u"C:\\Users\\user\\AppData\\Local\\Temp"},
            {u"USERNAME", u"user"},
            {u"USERPROFILE", u"C:\\Users\\user"},
            {u"windir", u"C:\\Windows"},
        };
        // Set takes lock_ itself and the mutex is not recursive, so this loop must not hold it.
        for (auto& d : defaults) Set(d[0], d[1]);
    }

    // The value is copied out under the lock, so the caller keeps no reference into a map another
    // thread may change. On a miss *value is left as it was.
    bool Get(std::u16string_view name, std::u16string* value) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = vars_.find(qb::FoldCase(name));
        if (it == vars_.end()) return false;
        *value = it->second.second;
        return true;
    }
    void Set(std::u16string_view name, std::u16string_view value) {
        std::lock_guard<std::mutex> g(lock_);
        vars_[qb::FoldCase(name)] = {std::u16string(name), std::u16string(value)};
    }
    void Remove(std::u16string_view name) {
        std::lock_guard<std::mutex> g(lock_);
        vars_.erase(qb::FoldCase(name));
    }

private:
    std::mutex lock_;
    std::map<std::u16string, std::pair<std::u16string, std::u16string>> vars_;
};

Environment& Env() { return qb::Current().State<Environment>(); }

// Replaces each %name% that is set, in one pass: text that comes from a value is not expanded
// again. With x unset, "%x%TEMP%" first yields "%x", then the second % opens TEMP, which is
// replaced.
std::u16string Expand(std::u16string_view src) {
    std::u16string out;
    size_t i = 0;
    while (i < src.size()) {
        if (src[i] != u'%') {
            out.push_back(src[i++]);
            continue;
        }
        size_t end = src.find(u'%', i + 1);
        // No closing %: the rest is copied as it stands, its % included.
        if (end == std::u16string_view::npos) {
            out.append(src.substr(i));
            break;
        }
        std::u16string value;
        // The length test keeps "%%" from being looked up as an empty name; both signs end up in
        // the output.
        if (end > i + 1 && Env().Get(src.substr(i + 1, end - i - 1), &value)) {
            out += value;
            i = end + 1;
        } else {
            // Unknown: the text stays, and the closing % may open the next name.
            out.append(src.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

bool ValidName(std::u16string_view name) { return !name.empty() && name.find(u'=') == std::u16string_view::npos; }

}  // namespace

extern "C" {

DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dest, DWORD size) {
    if (!src) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string out = Expand(qb::WView(src));
    // Counts the terminator: "%windir%" with the default value gives 10 characters, so need is 11.
    // A smaller buffer is left untouched, and the caller sees a result larger than the size it
    // passed.
    DWORD need = static_cast<DWORD>(out.size() + 1);
    if (dest && size >= need) std::memcpy(dest, out.c_str(), need * sizeof(WCHAR));
    return need;
}

DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR dest, DWORD size) {
    if (!src) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string out = qb::WideToAnsi(Expand(qb::AnsiToWide(src)));
    // Counted in bytes after the conversion, so it can differ from what the W function returns for
    // the same text.
    DWORD need = static_cast<DWORD>(out.size() + 1);
    if (dest && size >= need) std::memcpy(dest, out.c_str(), need);
    return need;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::u16string value;
    if (!name || !Env().Get(qb::WView(name), &value)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // The two results differ by the terminator. For "user", a size of 4 returns 5, the size
    // needed; a size of 5 copies the text and returns 4, its length.
    if (!buffer || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(value.size());
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    std::u16string value;
    if (!name || !Env().Get(qb::AnsiToWide(name), &value)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::string a = qb::WideToAnsi(value);
    if (!buffer || size <= a.size()) return static_cast<DWORD>(a.size() + 1);
    std::memcpy(buffer, a.c_str(), a.size() + 1);
    return static_cast<DWORD>(a.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (!name || !ValidName(qb::WView(name))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An empty string is stored as a value; only a null pointer removes the variable.
    if (value) {
        Env().Set(qb::WView(name), qb::WView(value));
        return TRUE;
    }
    std::u16string old;
    // Remove says nothing about a name that was not there, so Get is asked first to report that
    // case.
    if (!Env().Get(qb::WView(name), &old)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return FALSE;
    }
    Env().Remove(qb::WView(name));
    return TRUE;
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string n = qb::AnsiToWide(name), v = value ? qb::AnsiToWide(value) : std::u16string();
    // Null has to be passed on as null: v is empty both for a null and for an empty value, and the
    // two mean different things to the W function.
    return SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
}

}  // extern "C"

namespace qb {

void SetMachineEnvironment(Machine& machine, std::u16string name, std::u16string value) {
    auto& env = machine.State<Environment>();
    // Here an empty value removes the variable, unlike in SetEnvironmentVariableW, which stores
    // it.
    if (value.empty()) env.Remove(name);
    else env.Set(name, value);
}

}  // namespace qb
