// Messages of the desktop mail store through GMime: the index fields, the
// bodies and attachments the faces hand out, and messages built from fields.
#include "desktop/mailstore_parts.h"

#include <qb/mailstore.h>
#include <win/strings.h>

#include <gmime/gmime.h>

#include <mutex>
#include <vector>

namespace qb::mailstore {

namespace {

constexpr long long kUnixEpochSeconds = 11644473600LL;  // 1601-01-01 to 1970-01-01
constexpr int kMaxDepth = 32;  // nesting of multiparts we walk; deeper parts are ignored

void EnsureGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template <class T>
struct GUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

struct OptionsFree {
    void operator()(GMimeParserOptions* p) const { g_mime_parser_options_free(p); }
};
using ParserOptions = std::unique_ptr<GMimeParserOptions, OptionsFree>;

// The message's tree of parts, and the object whose header list holds its
// top-level headers. GMime parses it as a part: its message object would
// turn every address field into objects at once, which VisitMessage does a
// bounded run at a time. A message GMime only takes as a message (one that
// starts with an mbox "From " line) is parsed as one.
struct Tree {
    GPtr<GMimeObject> headers;  // the part, or the message
    GMimeObject* top = nullptr;  // the top part
};

bool ParseTree(std::string_view eml, Tree* tree) {
    EnsureGMime();
    // No headers, no message; a mem stream counts its bytes in a guint.
    if (eml.empty() || eml.size() > G_MAXUINT) return false;
    // One copy of exactly the message's size (GMime's own copy grows by
    // doubling); the stream owns it, and the parts read their content from it.
    GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(eml.size()));
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(eml.data()), static_cast<guint>(eml.size()));
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(bytes));
    {
        GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        tree->headers.reset(g_mime_parser_construct_part(parser.get(), nullptr));
    }
    tree->top = tree->headers.get();
    if (tree->top) return true;
    g_mime_stream_reset(stream.get());
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
    if (!message) return false;
    tree->headers.reset(GMIME_OBJECT(message));
    tree->top = g_mime_message_get_mime_part(message);
    return true;
}

// The bytes a mem stream holds, without a copy.
std::string_view StreamBytes(GMimeStream* mem) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    if (!bytes || !bytes->data) return {};
    return std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// A part's content, transfer-decoded, in a mem stream; NULL without content.
GPtr<GMimeStream> Decoded(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return nullptr;
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0) return nullptr;
    return mem;
}

std::string DecodedText(GMimePart* part) {
    GPtr<GMimeStream> mem = Decoded(part);
    return mem ? std::string(StreamBytes(mem.get())) : std::string();
}

std::string Str(const char* s) { return s ? s : ""; }

std::string MediaType(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return "application/octet-stream";
    return Str(g_mime_content_type_get_media_type(type)) + "/" + Str(g_mime_content_type_get_media_subtype(type));
}

// The class of an address field: 0 From, 1 To, 2 Cc, 3 Bcc; -1 for any
// other header.
int AddressClass(const char* name) {
    static const char* const kFields[] = {"From", "To", "Cc", "Bcc"};
    for (int i = 0; i < 4; ++i)
        if (g_ascii_strcasecmp(name, kFields[i]) == 0) return i;
    return -1;
}

// Where an address field's text stands: within a quoted string, a comment
// or a domain literal, or at the top, where the field's structure is.
class AddressLexer {
public:
    // Reads the character at *i (and the one after it when they make a
    // quoted pair: *i then names that one); true when it stands at the top
    // and opens nothing.
    bool AtTop(std::string_view text, size_t* i) {
        const char c = text[*i];
        if (quoted_ || literal_ || comment_) {
            if (c == '\\' && *i + 1 < text.size())
                ++*i;
            else if (quoted_)
                quoted_ = c != '"';
            else if (literal_)
                literal_ = c != ']';
            else if (c == '(')
                ++comment_;
            else if (c == ')')
                --comment_;
            return false;
        }
        quoted_ = c == '"';
        literal_ = c == '[';
        comment_ = c == '(' ? 1 : 0;
        return !quoted_ && !literal_ && !comment_;
    }

private:
    bool quoted_ = false, literal_ = false;
    int comment_ = 0;
};

// The address that stands in for an empty one while GMime reads a field.
constexpr std::string_view kNullAddress = "null-mailbox.7f3a9c@stand-in.invalid";

// Appends an address run, each "<>" (blanks allowed inside, not within a
// quoted string, comment or domain literal) read as the stand-in address.
// False when there was none, or when the run holds the stand-in itself (it
// is then left as it is, and such mailboxes go as GMime reads them).
bool AppendWithNullMailboxes(std::string_view run, std::string* text) {
    bool emptyBrackets = false;
    for (size_t i = run.find('<'); i != std::string_view::npos && !emptyBrackets; i = run.find('<', i + 1)) {
        const size_t next = run.find_first_not_of(" \t\r\n", i + 1);
        emptyBrackets = next != std::string_view::npos && run[next] == '>';
    }
    if (!emptyBrackets || run.find(kNullAddress) != std::string_view::npos) {
        text->append(run);
        return false;
    }
    bool found = false;
    AddressLexer lexer;
    for (size_t i = 0; i < run.size(); ++i) {
        const size_t from = i;
        if (lexer.AtTop(run, &i) && run[i] == '<') {
            size_t j = i + 1;
            while (j < run.size() && (run[j] == ' ' || run[j] == '\t' || run[j] == '\r' || run[j] == '\n')) ++j;
            if (j < run.size() && run[j] == '>') {
                text->append("<").append(kNullAddress).push_back('>');
                i = j;
                found = true;
                continue;
            }
        }
        text->append(run.substr(from, i - from + 1));
    }
    return found;
}

// Takes the stand-in address out of the mailboxes that had none.
void EmptyNullMailboxes(InternetAddressList* list, int depth = 0) {
    if (!list || depth > kMaxDepth) return;
    for (int i = 0, n = internet_address_list_length(list); i < n; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            EmptyNullMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            InternetAddressMailbox* mailbox = INTERNET_ADDRESS_MAILBOX(ia);
            const char* address = internet_address_mailbox_get_addr(mailbox);
            if (address && kNullAddress == address) internet_address_mailbox_set_addr(mailbox, "");
        }
    }
}

// Bytes of an address field that GMime parses at a time.
constexpr size_t kAddressRun = 16 * 1024;

// Calls fn with the parsed list of each run of an address field's raw
// value. A run ends at a comma that separates two items of the field (not
// inside a quoted string, comment, domain literal, angle brackets or group)
// once it is kAddressRun bytes long, so every run is a list of whole items.
// Each run is read as the one field of a small message: GMime's message
// keeps the addresses it read before a fault in a field, where its list
// parser alone would drop them all.
//
// A mailbox without an address ("Name" <>, as bounces carry in From) is a
// mailbox with its name and an empty address; GMime would drop it (and, in
// a list, the name of the mailbox after it), so each one is read as a
// stand-in address that is then taken out again.
template <class Fn>
void ForEachAddressRun(std::string_view value, GMimeParserOptions* options, Fn fn) {
    auto parse = [&fn, options](std::string_view run) {
        while (!run.empty() && (run.back() == '\r' || run.back() == '\n')) run.remove_suffix(1);
        std::string text = "To:";
        const bool nullMailboxes = AppendWithNullMailboxes(run, &text);
        text.append("\r\n\r\n");
        GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
        GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
        if (!message) return;
        InternetAddressList* list = g_mime_message_get_to(message.get());
        if (nullMailboxes) EmptyNullMailboxes(list);
        fn(list);
    };
    size_t start = 0;
    bool angle = false, group = false;
    AddressLexer lexer;
    for (size_t i = 0; i < value.size(); ++i) {
        if (!lexer.AtTop(value, &i)) continue;
        switch (value[i]) {
        case '<': angle = true; break;
        case '>': angle = false; break;
        case ':': group = group || !angle; break;
        case ';': group = group && angle; break;
        case ',':
            if (!angle && !group && i - start >= kAddressRun) {
                parse(value.substr(start, i - start));
                start = i + 1;
            }
            break;
        default: break;
        }
    }
    parse(value.substr(start));
}

// Calls fn(name, address) for every mailbox of a list, groups flattened.
template <class Fn>
void ForEachMailbox(InternetAddressList* list, Fn& fn, int depth = 0) {
    if (!list || depth > kMaxDepth) return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            ForEachMailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), fn, depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            const char* name = internet_address_get_name(ia);
            const char* address = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
            fn(std::string_view(name ? name : ""), std::string_view(address ? address : ""));
        }
    }
}

// GMime reads a Content-Type of the media type "text" without a subtype as
// application/octet-stream, which would make a message's body an
// attachment. Mail readers take it as plain text (as RFC 2045 asks for a
// Content-Type that cannot be read): such a part becomes text/plain, with
// the parameters it named.
void MendBareTextParts(GMimeObject* object, int depth) {
    if (!object || depth > kMaxDepth) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0, n = g_mime_multipart_get_count(multipart); i < n; ++i)
            MendBareTextParts(g_mime_multipart_get_part(multipart, i), depth + 1);
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    const std::string value = Str(g_mime_object_get_header(object, "Content-Type"));
    std::string_view raw = value;
    while (!raw.empty() && g_ascii_isspace(raw.front())) raw.remove_prefix(1);
    if (raw.size() < 4 || g_ascii_strncasecmp(raw.data(), "text", 4) != 0) return;
    std::string_view rest = raw.substr(4);
    while (!rest.empty() && g_ascii_isspace(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return;  // a subtype, or another word
    const std::string mended = "text/plain" + std::string(rest);
    GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, mended.c_str()));
    if (type) g_mime_object_set_content_type(object, type.get());
}

// The charset the message's text is in: that of its first text part.
std::string MessageCharset(GMimeObject* object, int depth) {
    if (!object || depth > kMaxDepth) return {};
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0, n = g_mime_multipart_get_count(multipart); i < n; ++i) {
            std::string charset = MessageCharset(g_mime_multipart_get_part(multipart, i), depth + 1);
            if (!charset.empty()) return charset;
        }
        return {};
    }
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    if (!GMIME_IS_PART(object) || !media || g_ascii_strcasecmp(media, "text") != 0) return {};
    return Str(g_mime_content_type_get_parameter(type, "charset"));
}

// How the headers' raw 8-bit text is read: as UTF-8 when it is, else in the
// message's charset, else in the desktop's ANSI code page (what the mail
// client shows for a header without encoded words). GMime's own fallback
// would read it as Latin-1.
ParserOptions HeaderOptions(const std::string& messageCharset) {
    ParserOptions options(g_mime_parser_options_new());
    std::vector<std::string> names = {"utf-8"};
    if (!messageCharset.empty()) names.push_back(messageCharset);
    const UINT acp = GetACP();
    if (acp != CP_UTF8) names.push_back("CP" + std::to_string(acp));
    std::vector<const char*> charsets;
    for (const std::string& name : names) charsets.push_back(name.c_str());
    charsets.push_back(nullptr);
    g_mime_parser_options_set_fallback_charsets(options.get(), charsets.data());
    return options;
}

// A header's text: encoded words decoded, raw 8-bit text read as the
// options say, folding and the blanks around it taken out.
std::string DecodedHeaderText(GMimeHeader* header, GMimeParserOptions* options) {
    const char* raw = g_mime_header_get_raw_value(header);
    if (!raw) return Str(g_mime_header_get_value(header));
    std::string unfolded;
    for (const char* p = raw; *p; ++p)
        if (*p != '\r' && *p != '\n') unfolded.push_back(*p);
    GString_ text(g_mime_utils_header_decode_text(options, unfolded.c_str()));
    std::string_view value = text ? std::string_view(text.get()) : std::string_view();
    while (!value.empty() && g_ascii_isspace(value.front())) value.remove_prefix(1);
    while (!value.empty() && g_ascii_isspace(value.back())) value.remove_suffix(1);
    return std::string(value);
}

struct WalkState {
    const VisitOptions& options;
    MessageVisitor* visitor;
    bool hasText = false;
    bool hasHtml = false;
    DWORD attachments = 0;
};

// Walks the parts: the first text/plain and text/html that are not
// attachments are the bodies, every other leaf is an attachment. False when
// the visitor ended the walk.
bool Walk(GMimeObject* object, int depth, WalkState& state) {
    if (!object || depth > kMaxDepth) return true;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i)
            if (!Walk(g_mime_multipart_get_part(multipart, i), depth + 1, state)) return false;
        return true;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        std::string name = Str(g_mime_object_get_content_disposition_parameter(object, "filename"));
        if (name.empty()) name = Str(g_mime_object_get_content_type_parameter(object, "name"));
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GPtr<GMimeStream> mem;
        if (state.options.attachmentData && inner) {
            mem.reset(g_mime_stream_mem_new());
            if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get()) < 0) mem.reset();
        }
        ++state.attachments;
        return !state.visitor ||
               state.visitor->OnAttachment(name, MediaType(object), mem ? StreamBytes(mem.get()) : std::string_view());
    }
    if (!GMIME_IS_PART(object)) return true;
    GMimePart* part = GMIME_PART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    bool attachment = g_mime_part_is_attachment(part);
    if (!attachment && type && g_mime_content_type_is_type(type, "text", "plain") && !state.hasText) {
        state.hasText = true;
        std::string utf8, bytes, charset;
        if (state.options.bodies) {
            bytes = DecodedText(part);
            charset = Str(g_mime_content_type_get_parameter(type, "charset"));
            GString_ text(GMIME_IS_TEXT_PART(object) ? g_mime_text_part_get_text(GMIME_TEXT_PART(object)) : nullptr);
            utf8 = text ? std::string(text.get()) : bytes;
        }
        if (state.visitor) state.visitor->OnText(std::move(utf8), std::move(bytes), std::move(charset));
        return true;
    }
    if (!attachment && type && g_mime_content_type_is_type(type, "text", "html") && !state.hasHtml) {
        state.hasHtml = true;
        std::string bytes, charset;
        if (state.options.bodies) {
            bytes = DecodedText(part);
            charset = Str(g_mime_content_type_get_parameter(type, "charset"));
        }
        if (state.visitor) state.visitor->OnHtml(std::move(bytes), std::move(charset));
        return true;
    }
    GPtr<GMimeStream> mem = state.options.attachmentData ? Decoded(part) : nullptr;
    ++state.attachments;
    return !state.visitor || state.visitor->OnAttachment(Str(g_mime_part_get_filename(part)), MediaType(object),
                                                         mem ? StreamBytes(mem.get()) : std::string_view());
}

// Everything ParseMessage hands out, collected from the walk.
class ParsedCollector final : public MessageVisitor {
public:
    explicit ParsedCollector(ParsedMessage* out) : out_(out) {}

    void OnAddress(ULONG addressClass, std::string_view name, std::string_view address) override {
        Address a{std::string(name), std::string(address)};
        if (addressClass != 0)
            out_->recipients.push_back({addressClass, std::move(a)});
        else if (!haveFrom_)
            out_->from = std::move(a);
        haveFrom_ = haveFrom_ || addressClass == 0;
    }
    void OnText(std::string utf8, std::string bytes, std::string charset) override {
        out_->hasText = true;
        out_->text = std::move(utf8);
        out_->textBytes = std::move(bytes);
        out_->textCharset = std::move(charset);
    }
    void OnHtml(std::string bytes, std::string charset) override {
        out_->hasHtml = true;
        out_->htmlBytes = std::move(bytes);
        out_->htmlCharset = std::move(charset);
    }
    bool OnAttachment(std::string_view name, std::string_view contentType, std::string_view data) override {
        out_->attachments.push_back(Attachment{std::string(name), std::string(contentType), std::string(data)});
        return true;
    }

private:
    ParsedMessage* out_;
    bool haveFrom_ = false;
};

// One part of a message built from fields.
GMimeObject* TextPart(const char* subtype, const std::string& bytes, const std::string& charset) {
    GMimePart* part = g_mime_part_new_with_type("text", subtype);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", charset.c_str());
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

GMimeObject* AttachmentPart(const MailAttachment& a) {
    std::string type = "application", subtype = "octet-stream";
    auto slash = a.contentType.find('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < a.contentType.size()) {
        type = a.contentType.substr(0, slash);
        subtype = a.contentType.substr(slash + 1);
    }
    GMimePart* part = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
    if (!a.name.empty()) g_mime_part_set_filename(part, a.name.c_str());
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(a.data.data(), a.data.size()));
    GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return GMIME_OBJECT(part);
}

bool Recode(const std::string& utf8, const std::string& charset, std::string* out) {
    if (g_ascii_strcasecmp(charset.c_str(), "utf-8") == 0 || g_ascii_strcasecmp(charset.c_str(), "utf8") == 0) {
        *out = utf8;
        return true;
    }
    iconv_t cd = g_mime_iconv_open(charset.c_str(), "utf-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    GString_ converted(g_mime_iconv_strndup(cd, utf8.data(), utf8.size()));
    g_mime_iconv_close(cd);
    if (!converted) return false;
    *out = converted.get();
    return true;
}

}  // namespace

ULONGLONG UnixToFileTime(long long seconds) {
    long long t = seconds + kUnixEpochSeconds;
    return t < 0 ? 0 : static_cast<ULONGLONG>(t) * 10000000ULL;
}

long long FileTimeToUnix(ULONGLONG ft) { return static_cast<long long>(ft / 10000000ULL) - kUnixEpochSeconds; }

bool VisitMessage(std::string_view eml, const VisitOptions& options, Envelope* envelope, MessageVisitor* visitor) {
    Tree tree;
    if (!ParseTree(eml, &tree)) return false;
    MendBareTextParts(tree.top, 0);
    const ParserOptions headerOptions = HeaderOptions(MessageCharset(tree.top, 0));
    Envelope e;
    bool haveFrom = false;
    // The headers in their order; of a repeated Subject, Message-Id or Date
    // the last one counts, as GMime's message object takes them.
    GMimeHeaderList* headers = g_mime_object_get_header_list(tree.headers.get());
    const int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = header ? g_mime_header_get_name(header) : nullptr;
        if (!name) continue;
        const int addressClass = AddressClass(name);
        if (addressClass >= 0) {
            std::string* display = !options.displayLists ? nullptr
                                   : addressClass == 1   ? &e.to
                                   : addressClass == 2   ? &e.cc
                                                         : nullptr;
            auto mailbox = [&](std::string_view mailboxName, std::string_view address) {
                if (addressClass == 0 && !haveFrom) {
                    haveFrom = true;
                    e.from = std::string(mailboxName.empty() ? address : mailboxName);
                }
                if (visitor) visitor->OnAddress(static_cast<ULONG>(addressClass), mailboxName, address);
            };
            ForEachAddressRun(Str(g_mime_header_get_raw_value(header)), headerOptions.get(),
                              [&](InternetAddressList* list) {
                if (display && internet_address_list_length(list) > 0) {
                    GString_ text(internet_address_list_to_string(list, nullptr, FALSE));
                    if (!display->empty()) *display += ", ";
                    *display += Str(text.get());
                }
                ForEachMailbox(list, mailbox);
            });
        } else if (g_ascii_strcasecmp(name, "Subject") == 0) {
            e.subject = DecodedHeaderText(header, headerOptions.get());
        } else if (g_ascii_strcasecmp(name, "Message-Id") == 0) {
            const char* value = g_mime_header_get_value(header);
            GString_ id(value ? g_mime_utils_decode_message_id(value) : nullptr);
            e.messageId = Str(id.get());
        } else if (g_ascii_strcasecmp(name, "Date") == 0) {
            const char* value = g_mime_header_get_value(header);
            GDateTime* date = value ? g_mime_utils_header_decode_date(value) : nullptr;
            e.sent = date ? UnixToFileTime(g_date_time_to_unix(date)) : 0;
            if (date) g_date_time_unref(date);
        }
    }
    WalkState state{options, visitor};
    const bool whole = Walk(tree.top, 0, state);
    if (envelope) {
        e.attachments = state.attachments;
        *envelope = std::move(e);
    }
    return whole;
}

bool ParseEnvelope(std::string_view eml, Envelope* envelope) {
    VisitOptions options;
    options.displayLists = true;
    return VisitMessage(eml, options, envelope, nullptr);
}

bool ParseMessage(std::string_view eml, ParsedMessage* out) {
    VisitOptions options;
    options.bodies = options.attachmentData = options.displayLists = true;
    ParsedCollector collector(out);
    return VisitMessage(eml, options, &out->envelope, &collector);
}

bool BuildMessage(const MailFields& f, ULONGLONG date, std::string* eml) {
    EnsureGMime();
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    if (!f.from.address.empty() || !f.from.name.empty())
        g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, f.from.name.c_str(),
                                   f.from.address.c_str());
    const std::pair<GMimeAddressType, const std::vector<MailAddress>*> lists[] = {
        {GMIME_ADDRESS_TYPE_TO, &f.to}, {GMIME_ADDRESS_TYPE_CC, &f.cc}, {GMIME_ADDRESS_TYPE_BCC, &f.bcc}};
    for (const auto& [type, list] : lists)
        for (const MailAddress& a : *list)
            g_mime_message_add_mailbox(message.get(), type, a.name.c_str(), a.address.c_str());
    g_mime_message_set_subject(message.get(), f.subject.c_str(), "utf-8");
    GDateTime* when = g_date_time_new_from_unix_utc(FileTimeToUnix(date));
    if (when) {
        g_mime_message_set_date(message.get(), when);
        g_date_time_unref(when);
    }
    GString_ id(g_mime_utils_generate_message_id("quillbridge.invalid"));
    g_mime_message_set_message_id(message.get(), id.get());

    GMimeObject* text = nullptr;
    GMimeObject* html = nullptr;
    if (!f.text.empty()) {
        GMimeTextPart* part = g_mime_text_part_new_with_subtype("plain");
        g_mime_text_part_set_text(part, f.text.c_str());
        g_mime_part_set_content_encoding(GMIME_PART(part),
                                         g_mime_part_get_best_content_encoding(GMIME_PART(part),
                                                                               GMIME_ENCODING_CONSTRAINT_7BIT));
        text = GMIME_OBJECT(part);
    }
    if (!f.html.empty()) {
        std::string bytes;
        std::string charset = f.htmlCharset.empty() ? "utf-8" : f.htmlCharset;
        if (!Recode(f.html, charset, &bytes)) {
            if (text) g_object_unref(text);
            return false;
        }
        html = TextPart("html", bytes, charset);
    }
    GMimeObject* body = nullptr;
    if (text && html) {
        GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
        g_mime_multipart_add(alternative, text);
        g_mime_multipart_add(alternative, html);
        g_object_unref(text);
        g_object_unref(html);
        body = GMIME_OBJECT(alternative);
    } else {
        body = text ? text : html;
    }
    if (!body && f.attachments.empty()) body = TextPart("plain", "", "us-ascii");
    GMimeObject* top = body;
    if (!f.attachments.empty()) {
        GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
        if (body) {
            g_mime_multipart_add(mixed, body);
            g_object_unref(body);
        }
        for (const MailAttachment& a : f.attachments) {
            GMimeObject* part = AttachmentPart(a);
            g_mime_multipart_add(mixed, part);
            g_object_unref(part);
        }
        top = GMIME_OBJECT(mixed);
    }
    g_mime_message_set_mime_part(message.get(), top);
    g_object_unref(top);

    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, mem.get());
    g_mime_format_options_free(options);
    if (written < 0) return false;
    *eml = StreamBytes(mem.get());
    return true;
}

}  // namespace qb::mailstore
