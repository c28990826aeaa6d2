// FormatMessage and the counted-buffer printf family. One formatter serves
// the 8-bit and the UTF-16 forms: numbers go through snprintf, text
// arguments are converted here, so a UTF-16 %s never reaches the C library
// (whose wide strings are 32-bit on this platform).
#include <qb/strings.h>
#include <qb/text.h>
#include <win/base.h>
#include <win/memory.h>
#include <win/strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- Text of the other width ----------------------------------------------------

template <class Char>
std::basic_string<Char> FromNarrow(const char* s, size_t n);
// Both sides have the same width, so the bytes are copied with no conversion. The count n rules,
// not a terminator.
template <>
std::string FromNarrow<char>(const char* s, size_t n) {
    return std::string(s, n);
}
// The code page conversion can give a different number of units than n, which is why the callers
// pad after converting and not before.
template <>
std::u16string FromNarrow<char16_t>(const char* s, size_t n) {
    return qb::AnsiToWide(std::string_view(s, n));
}

template <class Char>
std::basic_string<Char> FromWide(const WCHAR* s, size_t n);
// The opposite direction goes through the 8-bit code page, so the result can be longer or shorter
// than n.
template <>
std::string FromWide<char>(const WCHAR* s, size_t n) {
    return qb::WideToAnsi(std::u16string_view(s, n));
}
template <>
std::u16string FromWide<char16_t>(const WCHAR* s, size_t n) {
    return std::u16string(s, n);
}

// ASCII text (numbers) widened unit by unit.
template <class Char>
std::basic_string<Char> Ascii(const char* s) {
    std::basic_string<Char> out;
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended when the
    // target is a 16-bit unit.
    for (; *s; ++s) out.push_back(static_cast<Char>(static_cast<unsigned char>(*s)));
    return out;
}

// Counts units up to the terminator for either width, since the C library's wide length function
// expects 32-bit characters here.
template <class Char>
size_t Length(const Char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// ---- Arguments -----------------------------------------------------------------------

class Args {
public:
    virtual ~Args() = default;
    // Each call uses up the next argument, so callers must ask in the order the format names them.
    // False means there is none left. With wide64 false, 32 bits are taken and arrive
    // sign-extended in *v.
    virtual bool Int(bool wide64, long long* v) = 0;
    virtual bool Double(double* v) = 0;
    virtual bool Pointer(const void** v) = 0;
};

// Arguments of a printf call, read with their real types.
class VaArgs final : public Args {
public:
    // Holds a pointer to the caller's list, so that successive reads advance the same list. The
    // list must outlive this object, and its owner calls va_end.
    explicit VaArgs(va_list* ap) : ap_(ap) {}
    // The type read must match what was pushed. Short and char arguments arrive promoted to int,
    // so one 32-bit read covers them and FormatOne narrows the value afterwards.
    bool Int(bool wide64, long long* v) override {
        *v = wide64 ? va_arg(*ap_, long long) : va_arg(*ap_, int);
        return true;
    }
    // A float passed through an ellipsis is promoted to double, so this one type serves both.
    bool Double(double* v) override {
        *v = va_arg(*ap_, double);
        return true;
    }
    bool Pointer(const void** v) override {
        *v = va_arg(*ap_, const void*);
        return true;
    }

private:
    va_list* ap_;
};

// FormatMessage inserts: pointer-sized slots taken by number.
class SlotArgs final : public Args {
public:
    // next is an index from zero: insert %1 starts at 0. The vector is held by reference and must
    // stay alive and unchanged while this object is used.
    SlotArgs(const std::vector<DWORD_PTR>& slots, size_t next) : slots_(slots), next_(next) {}
    // Without wide64 the upper half of the slot is dropped and the lower half sign-extended: a
    // slot holding 0xFFFFFFFF gives -1, but 4294967295 with wide64.
    bool Int(bool wide64, long long* v) override {
        DWORD_PTR s;
        if (!Take(&s)) return false;
        *v = wide64 ? static_cast<long long>(s) : static_cast<long long>(static_cast<int>(static_cast<DWORD>(s)));
        return true;
    }
    bool Double(double*) override { return false; }  // FormatMessage has no floating inserts
    bool Pointer(const void** v) override {
        DWORD_PTR s;
        if (!Take(&s)) return false;
        *v = reinterpret_cast<const void*>(s);
        return true;
    }

private:
    // Hands out the slot at next_ and steps on, so '*' arguments and their value come from
    // neighbouring slots: %1!*d! takes the width from slot 0 and the number from slot 1. Past the
    // end nothing changes and false is returned.
    bool Take(DWORD_PTR* s) {
        if (next_ >= slots_.size()) return false;
        *s = slots_[next_++];
        return true;
    }
    const std::vector<DWORD_PTR>& slots_;
    size_t next_;
};

// ---- One conversion ------------------------------------------------------------------

struct Conversion {
    std::string flags;
    // -1 stands for "not given" here and in precision. For precision this differs from 0, which
    // cuts a text down to nothing.
    int width = -1;
    bool widthArg = false;
    int precision = -1;
    bool precisionArg = false;
    // Just LongLong, Wide64 and SizeT make FormatOne read 64 bits. Long stays at 32, as a Windows
    // long has 32 bits even in 64-bit programs.
    enum Size { None, Short, Char, Long, LongLong, Wide64, SizeT, LongDouble } size = None;
    bool wideText = false;    // l or w before s/c
    bool narrowText = false;  // h before s/c
    char conv = 0;
};

// Parses a conversion after '%' (or a FormatMessage !conversion!). Returns the
// characters consumed, 0 for an invalid one.
template <class Char>
size_t ParseConversion(const Char* p, Conversion* s) {
    const Char* start = p;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') s->flags.push_back(static_cast<char>(*p++));
    if (*p == '*') {
        s->widthArg = true;
        ++p;
    } else if (*p >= '0' && *p <= '9') {
        // Capping at each digit keeps the int from overflowing and bounds the buffer FormatOne
        // sizes from it: 999999 climbs to 99999 and then stops at 100000.
        s->width = 0;
        while (*p >= '0' && *p <= '9') s->width = std::min(s->width * 10 + (*p++ - '0'), 100000);
    }
    if (*p == '.') {
        ++p;
        // A dot without digits means precision 0, not a missing one, so %.s prints no characters
        // of its text.
        s->precision = 0;
        if (*p == '*') {
            s->precisionArg = true;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') s->precision = std::min(s->precision * 10 + (*p++ - '0'), 100000);
        }
    }
    // Longer prefixes are tested before the shorter ones they start with: I64 and I32 before I, ll
    // before l, hh before h. In another order the rest of the prefix would be taken for the
    // conversion letter and refused.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        s->size = Conversion::Wide64;
        p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
        // The size stays None, which already means a 32-bit argument.
        p += 3;
    } else if (p[0] == 'I') {
        s->size = Conversion::SizeT;
        ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
        s->size = Conversion::LongLong;
        p += 2;
    } else if (p[0] == 'h' && p[1] == 'h') {
        s->size = Conversion::Char;
        p += 2;
    } else if (*p == 'l' || *p == 'w') {
        // One prefix serves two meanings: for numbers a 32-bit long, for s and c a UTF-16
        // argument. The conversion letter is not known yet, so both are recorded.
        s->size = Conversion::Long;
        s->wideText = true;
        ++p;
    } else if (*p == 'h') {
        s->size = Conversion::Short;
        s->narrowText = true;
        ++p;
    } else if (*p == 'z' || *p == 'j' || *p == 't') {
        s->size = Conversion::SizeT;
        ++p;
    } else if (*p == 'L') {
        s->size = Conversion::LongDouble;
        ++p;
    }
    switch (*p) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c': case 'C': case 's': case 'S':
        case 'p': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            s->conv = static_cast<char>(*p++);
            // The count includes the conversion letter but not the '%': for 08lX it is 4, and
            // Printf then moves on by 5.
            return static_cast<size_t>(p - start);
        default:
            return 0;  // %n and anything unknown are refused
    }
}

template <class Char>
void Pad(std::basic_string<Char>* out, const std::basic_string<Char>& text, const Conversion& s) {
    // The width is a minimum, counted in units of the output form, and longer text passes uncut.
    // Text is filled with blanks even if the 0 flag is set: "ab" at width 5 gets three in front,
    // or behind with the '-' flag.
    size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
    bool left = s.flags.find('-') != std::string::npos;
    if (!left && text.size() < width) out->append(width - text.size(), static_cast<Char>(' '));
    out->append(text);
    if (left && text.size() < width) out->append(width - text.size(), static_cast<Char>(' '));
}

// Formats one conversion into out; false when its argument is missing or
// of a kind the caller cannot give.
template <class Char>
bool FormatOne(Conversion s, Args& args, std::basic_string<Char>* out) {
    long long tmp = 0;
    // The width argument precedes the precision argument, and both precede the value. Reading them
    // in another order would hand every later conversion the wrong argument. The results go into
    // s, which is this function's own copy.
    if (s.widthArg) {
        if (!args.Int(false, &tmp)) return false;
        // A negative width argument means left alignment: -8 becomes the '-' flag with width 8.
        if (tmp < 0) {
            s.flags.push_back('-');
            tmp = -tmp;
        }
        // The cap matches the one in ParseConversion, so a width from an argument cannot ask for a
        // larger buffer than one written in the format.
        s.width = static_cast<int>(std::min(tmp, 100000LL));
    }
    if (s.precisionArg) {
        if (!args.Int(false, &tmp)) return false;
        // A negative precision argument counts as not given, as in standard printf.
        s.precision = tmp < 0 ? -1 : static_cast<int>(std::min(tmp, 100000LL));
    }
    constexpr bool kWideForm = sizeof(Char) == 2;
    char c = s.conv;
    if (c == 's' || c == 'S') {
        // %s is the form's own text, %S the other width; l/w and h force one.
        bool wide = s.wideText ? true : s.narrowText ? false : ((c == 's') == kWideForm);
        const void* p = nullptr;
        if (!args.Pointer(&p)) return false;
        std::basic_string<Char> text;
        // A null pointer prints as a marker and is not read. The precision does not shorten the
        // marker, but the width still pads it.
        if (!p) {
            text = Ascii<Char>("(null)");
        } else if (wide) {
            const auto* w = static_cast<const WCHAR*>(p);
            // The precision is tested before the unit is read, so %.8s can print an array of 8
            // units that has no terminator. It counts units of the source, before any conversion.
            size_t n = 0;
            while ((s.precision < 0 || n < static_cast<size_t>(s.precision)) && w[n]) ++n;
            text = FromWide<Char>(w, n);
        } else {
            const auto* a = static_cast<const char*>(p);
            // The same bound as for wide text, here in bytes of the source.
            size_t n = 0;
            while ((s.precision < 0 || n < static_cast<size_t>(s.precision)) && a[n]) ++n;
            text = FromNarrow<Char>(a, n);
        }
        Pad(out, text, s);
        return true;
    }
    if (c == 'c' || c == 'C') {
        bool wide = s.wideText ? true : s.narrowText ? false : ((c == 'c') == kWideForm);
        // A character is passed as an int in both widths and cut down to one unit below. Its
        // length is given as 1, so a zero character is put out too.
        if (!args.Int(false, &tmp)) return false;
        std::basic_string<Char> text;
        if (wide) {
            WCHAR w = static_cast<WCHAR>(tmp);
            text = FromWide<Char>(&w, 1);
        } else {
            char a = static_cast<char>(tmp);
            text = FromNarrow<Char>(&a, 1);
        }
        Pad(out, text, s);
        return true;
    }
    // Numbers get a fresh format for the C library, built from the flags and the resolved width
    // and precision. The length prefix of the original is left out because the Windows ones, such
    // as I64, mean nothing to snprintf.
    std::string fmt = "%" + s.flags;
    if (s.width >= 0) fmt += std::to_string(s.width);
    if (s.precision >= 0) fmt += "." + std::to_string(s.precision);
    // Width and precision are at most 100000 each, so the sum fits an int. The spare 512 covers
    // what they do not count: %f of the largest double has 309 digits before the point.
    std::vector<char> buf(static_cast<size_t>(std::max(s.width, 0) + std::max(s.precision, 0)) + 512);
    if (c == 'p') {
        // The digits are spelled out by a fixed format because the C library's own %p looks
        // different: 0x1F4A prints as 0000000000001F4A.
        const void* p = nullptr;
        if (!args.Pointer(&p)) return false;
        // The platform prints a pointer as 16 upper-case hex digits.
        std::snprintf(buf.data(), buf.size(), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    } else if (c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G' || c == 'a' || c == 'A') {
        double d = 0;
        if (!args.Double(&d)) return false;
        fmt += c;
        std::snprintf(buf.data(), buf.size(), fmt.c_str(), d);
    } else {
        bool wide64 = s.size == Conversion::LongLong || s.size == Conversion::Wide64 || s.size == Conversion::SizeT;
        if (!args.Int(wide64, &tmp)) return false;
        bool isSigned = c == 'd' || c == 'i';
        unsigned long long u = static_cast<unsigned long long>(tmp);
        long long v = tmp;
        // Undoes the sign extension made when the argument was read. For %u, -1 must print as
        // 4294967295 and not as the 64-bit 18446744073709551615.
        if (!wide64) {
            u = static_cast<unsigned int>(tmp);
            v = static_cast<int>(tmp);
        }
        // h and hh keep just the low part of the promoted int: %hu of 65537 prints 1, and %hhd of
        // 255 prints -1.
        if (s.size == Conversion::Short) {
            u = static_cast<unsigned short>(u);
            v = static_cast<short>(v);
        } else if (s.size == Conversion::Char) {
            u = static_cast<unsigned char>(u);
            v = static_cast<signed char>(v);
        }
        // Both u and v are 64 bits wide by now, whatever size the argument had, so the format has
        // to say ll or snprintf would read the wrong type.
        fmt += "ll";
        fmt += c;
        if (isSigned) std::snprintf(buf.data(), buf.size(), fmt.c_str(), v);
        else std::snprintf(buf.data(), buf.size(), fmt.c_str(), u);
    }
    out->append(Ascii<Char>(buf.data()));
    return true;
}

// printf over a whole format; false for a refused conversion.
template <class Char>
bool Printf(const Char* format, va_list ap, std::basic_string<Char>* out) {
    // A va_list parameter may have decayed to a pointer, so its address need not be a va_list*.
    // The local copy has the right type for VaArgs, and the caller's list is not advanced.
    va_list copy;
    va_copy(copy, ap);
    VaArgs args(&copy);
    bool ok = true;
    // Stops at the first conversion that fails. What was written before it stays in out, and
    // VPrintfCch throws it away.
    for (const Char* p = format; *p && ok;) {
        if (*p != '%') {
            out->push_back(*p++);
            continue;
        }
        // Handled ahead of the parser, which knows no '%' conversion and would refuse it.
        if (p[1] == '%') {
            out->push_back(static_cast<Char>('%'));
            p += 2;
            continue;
        }
        Conversion s;
        size_t n = ParseConversion(p + 1, &s);
        // A lone '%' at the end of the format lands here too, since the parser then sees the
        // terminator. Leaving by break keeps va_end on the path.
        if (!n) {
            ok = false;
            break;
        }
        ok = FormatOne(s, args, out);
        p += 1 + n;
    }
    va_end(copy);
    return ok;
}

// ---- Counted buffers ---------------------------------------------------------------------

template <class Char>
HRESULT Deliver(const std::basic_string<Char>& text, Char* dest, size_t cch) {
    // cch must be at least 1, or cch - 1 wraps around; the callers check this. Text that does not
    // fit is cut and still terminated: "hello" with cch 4 leaves "hel" and reports the
    // insufficient buffer.
    size_t n = std::min(text.size(), cch - 1);
    std::memcpy(dest, text.data(), n * sizeof(Char));
    dest[n] = 0;
    return n < text.size() ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

// The destination is checked before anything is written to it. After that, a null or refused
// format leaves an empty string, while text that is merely too long is kept in its cut form.
template <class Char>
HRESULT VPrintfCch(Char* dest, size_t cch, const Char* format, va_list ap) {
    if (!dest || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    if (!format) {
        dest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    std::basic_string<Char> text;
    if (!Printf(format, ap, &text)) {
        dest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return Deliver(text, dest, cch);
}

// Copies at most limit units, and a null src counts as an empty string and succeeds. The limit is
// tested before each read, so a source shorter than its terminator suggests can be given by count
// alone.
template <class Char>
HRESULT CopyCch(Char* dest, size_t cch, const Char* src, size_t limit) {
    if (!dest || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    if (!src) {
        dest[0] = 0;
        return S_OK;
    }
    size_t n = 0;
    while (n < limit && src[n]) ++n;
    // The source is gathered in a string of its own first, so the final memcpy does not read from
    // the buffer it writes.
    return Deliver(std::basic_string<Char>(src, n), dest, cch);
}

template <class Char>
HRESULT CatCch(Char* dest, size_t cch, const Char* src) {
    if (!dest || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    // The search for the end is bounded by cch, so a destination without a terminator is not read
    // past its size.
    size_t used = 0;
    while (used < cch && dest[used]) ++used;
    if (used == cch) return STRSAFE_E_INVALID_PARAMETER;  // the destination was not terminated
    // At least one unit is left here, as Deliver needs. With cch 8 and "abc" in dest, 5 units
    // remain: four characters and the terminator. A null src leaves the text as it was and
    // succeeds.
    return CopyCch(dest + used, cch - used, src, static_cast<size_t>(-1));
}

// length may be null when the caller just wants the check. When given, it is set to 0 on each
// failure.
template <class Char>
HRESULT LengthCch(const Char* s, size_t cchMax, size_t* length) {
    if (!s || cchMax == 0 || cchMax > STRSAFE_MAX_CCH) {
        if (length) *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cchMax && s[n]) ++n;
    // The terminator must lie within cchMax: "abc" fails with 3 and gives length 3 with 4.
    if (n == cchMax) {
        if (length) *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (length) *length = n;
    return S_OK;
}

// ---- FormatMessage --------------------------------------------------------------------------

struct SystemMessage {
    // Either a plain Win32 error code or a full HRESULT. SystemText compares the whole value.
    DWORD id;
    const char16_t* text;
};

// The platform's texts of the errors this system meets.
const SystemMessage kSystemMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough storage is available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough storage is available to complete this operation.\r\n"},
    {18, u"There are no more files.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {203, u"The system could not find the environment option that was entered.\r\n"},
    {234, u"More data is available.\r\n"},
    {259, u"No more data is available.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1015, u"The registry is corrupted.\r\n"},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1114, u"A dynamic link library (DLL) initialization routine failed.\r\n"},
    {1167, u"The device is not connected.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {0x80004001, u"Not implemented\r\n"},
    {0x80004002, u"No such interface supported\r\n"},
    {0x80004003, u"Invalid pointer\r\n"},
    {0x80004004, u"Operation aborted\r\n"},
    {0x80004005, u"Unspecified error\r\n"},
    {0x8000FFFF, u"Catastrophic failure\r\n"},
    {0x80040154, u"Class not registered\r\n"},
    {0x800401F0, u"CoInitialize has not been called.\r\n"},
    {0x800401F3, u"Invalid class string\r\n"},
    {0x80020005, u"Type mismatch.\r\n"},
    {0x8002000A, u"Out of present range.\r\n"},
};

// Returns a static text that the caller must not free, or null for an id not in the table.
// 0x80070005 is cut to 5 and gives "Access is denied."
const char16_t* SystemText(DWORD id) {
    // Errors wrapped as HRESULTs read as the Win32 error they carry.
    if ((id & 0xFFFF0000u) == 0x80070000u) id &= 0xFFFF;
    for (const auto& m : kSystemMessages)
        if (m.id == id) return m.text;
    return nullptr;
}

template <class Char>
void AppendLineBreak(std::basic_string<Char>* out) {
    out->push_back(static_cast<Char>('\r'));
    out->push_back(static_cast<Char>('\n'));
}

// Breaks lines longer than width at the last blank, as a width in
// FORMAT_MESSAGE_MAX_WIDTH_MASK asks.
template <class Char>
std::basic_string<Char> Wrap(const std::basic_string<Char>& text, size_t width) {
    // The text is built unit by unit and broken as soon as a line grows too long. "aaa bbb ccc" at
    // width 5 overflows at "aaa bb", so the blank becomes a line break and "bb" starts the next
    // line; the result has three lines.
    std::basic_string<Char> out;
    size_t lineStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        // A break already in the text, such as one from %n, starts the count anew.
        if (text[i] == '\n') {
            lineStart = out.size();
            continue;
        }
        if (out.size() - lineStart > width) {
            size_t blank = out.find_last_of(static_cast<Char>(' '));
            // A blank before lineStart belongs to an earlier line and must not be used. A word
            // longer than the width therefore stays whole, and the line breaks at the blank after
            // it.
            if (blank != std::basic_string<Char>::npos && blank >= lineStart) {
                out.erase(blank, 1);
                // Both inserts go to the same index, so the line feed has to go in first to end up
                // behind the carriage return.
                out.insert(blank, 1, static_cast<Char>('\n'));
                out.insert(blank, 1, static_cast<Char>('\r'));
                // The new line starts behind the two units of the break, and the tail already
                // copied counts towards it.
                lineStart = blank + 2;
            }
        }
    }
    return out;
}

// The highest insert a template uses, '*' arguments included.
template <class Char>
size_t HighestInsert(const Char* t) {
    // The result tells FormatMessageT how many arguments to fetch, so it must cover every slot
    // that Expand can ask for.
    size_t highest = 0;
    for (const Char* p = t; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        // Skips the character after the '%' as well, so "%%1" is a percent sign followed by a 1,
        // not an insert. At the terminator the loop has to end here, or its own step would run
        // past it.
        if (*p < '1' || *p > '9') {
            if (!*p) break;
            continue;
        }
        size_t n = static_cast<size_t>(*p - '0');
        // Inserts have one or two digits, so the highest is %99.
        if (p[1] >= '0' && p[1] <= '9') n = n * 10 + static_cast<size_t>(*++p - '0');
        size_t used = n;
        // Each '*' shifts the value one slot further: %1!*.*d! takes width, precision and number
        // from slots 1, 2 and 3, so it counts as 3.
        if (p[1] == '!') {
            for (const Char* q = p + 2; *q && *q != '!'; ++q)
                if (*q == '*') ++used;
        }
        highest = std::max(highest, used);
    }
    return highest;
}

// Returns a Win32 error code, ERROR_SUCCESS when all went well. After an error out holds a partial
// text that the caller must drop. slots is null when the call brought no arguments.
template <class Char>
DWORD Expand(const Char* t, DWORD flags, const std::vector<DWORD_PTR>* slots, std::basic_string<Char>* out) {
    bool ignoreInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
    DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    for (const Char* p = t; *p;) {
        if (*p == '\r' || *p == '\n') {
            // A line break of the template itself: kept, or a blank when a width is set.
            size_t n = (p[0] == '\r' && p[1] == '\n') ? 2 : 1;
            if (width) out->push_back(static_cast<Char>(' '));
            else out->append(p, n);
            p += n;
            continue;
        }
        if (*p != '%') {
            out->push_back(*p++);
            continue;
        }
        // Remembers where the '%' stood, so that an ignored insert can be copied out as it was
        // written.
        const Char* at = p++;
        switch (*p) {
            case 0:
                // The template ends in a lone '%', which is kept. p stands on the terminator, so
                // the continue ends the loop.
                out->push_back(static_cast<Char>('%'));
                continue;
            case '0':
                return ERROR_SUCCESS;  // the text ends here, without a line break
            case 'n':
                AppendLineBreak(out);
                ++p;
                continue;
            case 'r':
                out->push_back(static_cast<Char>('\r'));
                ++p;
                continue;
            case 't':
                out->push_back(static_cast<Char>('\t'));
                ++p;
                continue;
            default:
                break;
        }
        if (*p < '1' || *p > '9') {
            out->push_back(*p++);  // %% %. %! %space: the character itself
            continue;
        }
        size_t n = static_cast<size_t>(*p++ - '0');
        if (*p >= '0' && *p <= '9') n = n * 10 + static_cast<size_t>(*p++ - '0');
        Conversion s;
        // An insert without a !conversion! is a string in the form's own width.
        s.conv = 's';
        if (*p == '!') {
            const Char* close = p + 1;
            while (*close && *close != '!') ++close;
            if (!*close) return ERROR_INVALID_PARAMETER;
            Conversion parsed;
            size_t used = ParseConversion(p + 1, &parsed);
            // The parser must stop exactly at the closing '!'. !5d! passes, while !5dx! leaves an
            // x over and is refused.
            if (!used || p + 1 + used != close) return ERROR_INVALID_PARAMETER;
            s = parsed;
            p = close + 1;
        }
        // Tested after the parsing, because p has to stand behind the whole insert to copy it. A
        // malformed !conversion! thus fails even when inserts are ignored.
        if (ignoreInserts) {
            out->append(at, static_cast<size_t>(p - at));  // passed through as written
            continue;
        }
        if (!slots) return ERROR_INVALID_PARAMETER;
        // A new reader for each insert, placed by its number, lets a template use inserts in any
        // order or more than once, as in "%2 %1 %2".
        SlotArgs args(*slots, n - 1);
        if (!FormatOne(s, args, out)) return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Fetches the template, collects its arguments, expands, wraps and then hands the text over.
// Returns the length without the terminator. Where several source flags are set, the string wins
// over the system table, and that over a module.
template <class Char>
DWORD FormatMessageT(DWORD flags, LPCVOID source, DWORD messageId, Char* buffer, DWORD size, va_list* arguments) {
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::basic_string<Char> tmpl;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        tmpl = static_cast<const Char*>(source);
    } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
        const char16_t* text = SystemText(messageId);
        if (!text) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        // The table is UTF-16, so the 8-bit form gets its text converted to the code page before
        // expansion.
        tmpl = FromWide<Char>(text, Length(text));
    } else if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);  // modules here carry no message tables
        return 0;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<DWORD_PTR> slots;
    // Stays null when there are no arguments to use, which lets Expand refuse a template that
    // needs some.
    const std::vector<DWORD_PTR>* slotsPtr = nullptr;
    if (arguments && !(flags & FORMAT_MESSAGE_IGNORE_INSERTS)) {
        // The template alone decides how many arguments are read, so the caller must have passed
        // at least as many as its highest insert needs.
        size_t count = HighestInsert(tmpl.c_str());
        if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            // With this flag the parameter is in truth a pointer to an array of pointer-sized
            // values, not a va_list.
            const auto* array = reinterpret_cast<const DWORD_PTR*>(arguments);
            slots.assign(array, array + count);
        } else {
            // Each insert takes one pointer-sized slot of the list, in order.
            va_list copy;
            // Working on a copy leaves the caller's list where it was.
            va_copy(copy, *arguments);
            for (size_t i = 0; i < count; ++i) slots.push_back(va_arg(copy, DWORD_PTR));
            va_end(copy);
        }
        slotsPtr = &slots;
    }
    std::basic_string<Char> out;
    if (DWORD e = Expand(tmpl.c_str(), flags, slotsPtr, &out)) {
        SetLastError(e);
        return 0;
    }
    DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    // The full mask value is not a line length: it just turns the template's own line breaks into
    // blanks, which Expand has done already.
    if (width && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) out = Wrap(out, width);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (out.empty()) {
            // Nothing to hand out: a count of 0 reads as a failure, so no
            // block is made that the caller would never free.
            *reinterpret_cast<Char**>(buffer) = nullptr;
            // The cleared last error lets the caller tell an empty text from a real failure, as
            // both return 0.
            SetLastError(ERROR_SUCCESS);
            return 0;
        }
        // In this mode size is the least number of characters to allocate, not a limit.
        size_t chars = std::max<size_t>(out.size() + 1, size);
        // The block passes to the caller, who releases it with LocalFree.
        auto* block = static_cast<Char*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, chars * sizeof(Char)));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, out.c_str(), (out.size() + 1) * sizeof(Char));
        *reinterpret_cast<Char**>(buffer) = block;
        return static_cast<DWORD>(out.size());
    }
    // Unlike the counted printf functions, this one does not cut the text: when it and its
    // terminator do not fit, the buffer is left untouched.
    if (out.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(Char));
    return static_cast<DWORD>(out.size());
}

}  // namespace

extern "C" {

// The unnamed parameter, the language id, has no effect, since the table holds a single text for
// each error.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPSTR buffer, DWORD size,
                     va_list* arguments) {
    return FormatMessageT<char>(flags, source, messageId, buffer, size, arguments);
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
    return FormatMessageT<char16_t>(flags, source, messageId, buffer, size, arguments);
}

// The Cch forms count characters and the Cb forms bytes. For 8-bit text the two are the same, so
// StringCbVPrintfA can pass its size straight on.
HRESULT StringCchVPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, va_list args) {
    return VPrintfCch(dest, cchDest, format, args);
}
HRESULT StringCchVPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, va_list args) {
    return VPrintfCch(dest, cchDest, format, args);
}
HRESULT StringCbVPrintfA(LPSTR dest, size_t cbDest, LPCSTR format, va_list args) {
    return VPrintfCch(dest, cbDest, format, args);
}
HRESULT StringCbVPrintfW(LPWSTR dest, size_t cbDest, LPCWSTR format, va_list args) {
    // Sizes in bytes are rounded down to whole units: 7 bytes hold 3, and a single byte holds none
    // and is refused.
    if (cbDest / sizeof(WCHAR) == 0) return STRSAFE_E_INVALID_PARAMETER;
    return VPrintfCch(dest, cbDest / sizeof(WCHAR), format, args);
}

// The formatter reads from a copy of ap, so this function still owns the list and ends it itself.
HRESULT StringCchPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    HRESULT hr = StringCchVPrintfA(dest, cchDest, format, ap);
    va_end(ap);
    return hr;
}
HRESULT StringCchPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    HRESULT hr = StringCchVPrintfW(dest, cchDest, format, ap);
    va_end(ap);
    return hr;
}
HRESULT StringCbPrintfA(LPSTR dest, size_t cbDest, LPCSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    HRESULT hr = StringCbVPrintfA(dest, cbDest, format, ap);
    va_end(ap);
    return hr;
}
HRESULT StringCbPrintfW(LPWSTR dest, size_t cbDest, LPCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    HRESULT hr = StringCbVPrintfW(dest, cbDest, format, ap);
    va_end(ap);
    return hr;
}

// The largest size_t as the limit means that just the terminator ends the source.
HRESULT StringCchCopyA(LPSTR dest, size_t cchDest, LPCSTR src) {
    return CopyCch(dest, cchDest, src, static_cast<size_t>(-1));
}
HRESULT StringCchCopyW(LPWSTR dest, size_t cchDest, LPCWSTR src) {
    return CopyCch(dest, cchDest, src, static_cast<size_t>(-1));
}
// cchToCopy bounds what is read from src, and cchDest must still leave room for the terminator:
// copying 3 characters takes a destination of 4.
HRESULT StringCchCopyNA(LPSTR dest, size_t cchDest, LPCSTR src, size_t cchToCopy) {
    return CopyCch(dest, cchDest, src, cchToCopy);
}
HRESULT StringCchCopyNW(LPWSTR dest, size_t cchDest, LPCWSTR src, size_t cchToCopy) {
    return CopyCch(dest, cchDest, src, cchToCopy);
}
HRESULT StringCbCopyA(LPSTR dest, size_t cbDest, LPCSTR src) { return StringCchCopyA(dest, cbDest, src); }
// A size of one byte becomes 0 characters, which CopyCch refuses before touching dest.
HRESULT StringCbCopyW(LPWSTR dest, size_t cbDest, LPCWSTR src) {
    return StringCchCopyW(dest, cbDest / sizeof(WCHAR), src);
}
HRESULT StringCchCatA(LPSTR dest, size_t cchDest, LPCSTR src) { return CatCch(dest, cchDest, src); }
HRESULT StringCchCatW(LPWSTR dest, size_t cchDest, LPCWSTR src) { return CatCch(dest, cchDest, src); }
HRESULT StringCbCatA(LPSTR dest, size_t cbDest, LPCSTR src) { return CatCch(dest, cbDest, src); }
HRESULT StringCbCatW(LPWSTR dest, size_t cbDest, LPCWSTR src) { return CatCch(dest, cbDest / sizeof(WCHAR), src); }

HRESULT StringCchLengthA(LPCSTR s, size_t cchMax, size_t* length) { return LengthCch(s, cchMax, length); }
HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t* length) { return LengthCch(s, cchMax, length); }
HRESULT StringCbLengthA(LPCSTR s, size_t cbMax, size_t* length) { return LengthCch(s, cbMax, length); }
// Takes and returns bytes, not counting the terminator: "abc" in 8 bytes is 3 units out of 4 and
// gives 6. With 6 bytes the terminator lies outside and the call fails.
HRESULT StringCbLengthW(LPCWSTR s, size_t cbMax, size_t* length) {
    HRESULT hr = LengthCch(s, cbMax / sizeof(WCHAR), length);
    if (SUCCEEDED(hr) && length) *length *= sizeof(WCHAR);
    return hr;
}

}  // extern "C"
