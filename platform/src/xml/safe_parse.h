// The one way the stand-ins parse outside XML: no network, no DTD loading,
// no external entities, no entity expansion into the tree (and no document
// whose entity references would expand past a megabyte when read),
// libxml2's own size and depth limits, errors kept instead of printed.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

namespace qb::xml {

struct ParseError {
    int code = 0;  // libxml2's error number, 0 when the text parsed
    std::string message;
    int line = 0;
    int column = 0;
};

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Parses UTF-8 text whose encoding declaration is ignored (the text was
// converted already).
DocPtr ParseUtf8(std::string_view text, ParseError* error);
// Parses bytes of a file: the byte-order mark or declaration decides the encoding.
DocPtr ParseBytes(std::string_view bytes, ParseError* error);

// Silences libxml2's error output on this thread for the object's lifetime.
class QuietErrors {
public:
    QuietErrors();
    ~QuietErrors();
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

}  // namespace qb::xml
