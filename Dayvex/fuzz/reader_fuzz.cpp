// The reader with arbitrary bytes. The first byte picks the form: odd, the
// rest is given as UTF-16LE (with its byte-order mark); even, as it is
// (UTF-8, or whatever mark it carries). Whatever is read must write out in
// well-formed lines, and a second load and write must give the same text.
#include "CalendarData.h"
#include "ContentWriter.h"
#include "IcsReader.h"
#include "IcsWriter.h"

#include <cstdlib>
#include <string>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string Written(const CCalendarData& data) {
    CContentWriter w;
    Check(WriteCalendar(data, w) == S_OK);
    return w.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string bytes;
    if (data[0] & 1) bytes = "\xFF\xFE";
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);

    CCalendarData first;
    HRESULT hr = ReadCalendar(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), first);
    Check(hr == S_OK || hr == S_FALSE);
    std::string out = Written(first);
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find("\r\n", pos);
        Check(end != std::string::npos && end - pos <= 75);
        pos = end + 2;
    }
    CCalendarData second;
    Check(ReadCalendar(reinterpret_cast<const BYTE*>(out.data()), out.size(), second) == S_OK);
    Check(Written(second) == out);
    return 0;
}
