// Messages of the desktop mail store through GMime: the index fields, the
// bodies and attachments the faces hand out, and messages built from fields.
#include "desktop/mailstore_internal.h"

#include <qb/mailstore.h>

#include <gmime/gmime.h>

#include <mutex>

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

GPtr<GMimeMessage> Parse(std::string_view eml) {
    EnsureGMime();
    if (eml.empty()) return nullptr;  // no headers, no message
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(eml.data(), eml.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string StreamBytes(GMimeStream* mem) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    if (!bytes || !bytes->data) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string Decoded(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0) return {};
    return StreamBytes(mem.get());
}

std::string Str(const char* s) { return s ? s : ""; }

std::string MediaType(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return "application/octet-stream";
    return Str(g_mime_content_type_get_media_type(type)) + "/" + Str(g_mime_content_type_get_media_subtype(type));
}

void AddAddresses(InternetAddressList* list, ULONG recipientClass, std::vector<std::pair<ULONG, Address>>* out,
                  int depth = 0) {
    if (!list || depth > kMaxDepth) return;
    int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            AddAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), recipientClass, out,
                         depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            out->push_back({recipientClass,
                            Address{Str(internet_address_get_name(ia)),
                                    Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)))}});
        }
    }
}

std::string DisplayList(InternetAddressList* list) {
    if (!list || internet_address_list_length(list) == 0) return {};
    GString_ text(internet_address_list_to_string(list, nullptr, FALSE));
    return Str(text.get());
}

// Walks the parts: the first text/plain and text/html that are not
// attachments are the bodies, every other leaf is an attachment.
void Walk(GMimeObject* object, int depth, bool wantData, ParsedMessage* out) {
    if (!object || depth > kMaxDepth) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i) Walk(g_mime_multipart_get_part(multipart, i), depth + 1, wantData, out);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        Attachment a;
        a.contentType = MediaType(object);
        a.name = Str(g_mime_object_get_content_disposition_parameter(object, "filename"));
        if (a.name.empty()) a.name = Str(g_mime_object_get_content_type_parameter(object, "name"));
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (wantData && inner) {
            GPtr<GMimeStream> mem(g_mime_stream_mem_new());
            if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get()) >= 0)
                a.data = StreamBytes(mem.get());
        }
        out->attachments.push_back(std::move(a));
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    bool attachment = g_mime_part_is_attachment(part);
    if (!attachment && type && g_mime_content_type_is_type(type, "text", "plain") && !out->hasText) {
        out->hasText = true;
        if (wantData) {
            out->textBytes = Decoded(part);
            out->textCharset = Str(g_mime_content_type_get_parameter(type, "charset"));
            GString_ utf8(GMIME_IS_TEXT_PART(object) ? g_mime_text_part_get_text(GMIME_TEXT_PART(object)) : nullptr);
            out->text = utf8 ? std::string(utf8.get()) : out->textBytes;
        }
        return;
    }
    if (!attachment && type && g_mime_content_type_is_type(type, "text", "html") && !out->hasHtml) {
        out->hasHtml = true;
        if (wantData) {
            out->htmlBytes = Decoded(part);
            out->htmlCharset = Str(g_mime_content_type_get_parameter(type, "charset"));
        }
        return;
    }
    Attachment a;
    a.contentType = MediaType(object);
    a.name = Str(g_mime_part_get_filename(part));
    if (wantData) a.data = Decoded(part);
    out->attachments.push_back(std::move(a));
}

void FillEnvelope(GMimeMessage* message, Envelope* e) {
    e->subject = Str(g_mime_message_get_subject(message));
    InternetAddressList* from = g_mime_message_get_from(message);
    e->from.clear();
    if (from && internet_address_list_length(from) > 0) {
        std::vector<std::pair<ULONG, Address>> first;
        AddAddresses(from, 0, &first);
        if (!first.empty()) e->from = first[0].second.name.empty() ? first[0].second.address : first[0].second.name;
    }
    e->to = DisplayList(g_mime_message_get_to(message));
    e->cc = DisplayList(g_mime_message_get_cc(message));
    e->messageId = Str(g_mime_message_get_message_id(message));
    GDateTime* date = g_mime_message_get_date(message);
    e->sent = date ? UnixToFileTime(g_date_time_to_unix(date)) : 0;
}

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

bool ParseEnvelope(std::string_view eml, Envelope* envelope) {
    GPtr<GMimeMessage> message = Parse(eml);
    if (!message) return false;
    FillEnvelope(message.get(), envelope);
    ParsedMessage parts;
    Walk(g_mime_message_get_mime_part(message.get()), 0, false, &parts);
    envelope->attachments = static_cast<DWORD>(parts.attachments.size());
    return true;
}

bool ParseMessage(std::string_view eml, ParsedMessage* out) {
    GPtr<GMimeMessage> message = Parse(eml);
    if (!message) return false;
    FillEnvelope(message.get(), &out->envelope);
    std::vector<std::pair<ULONG, Address>> from;
    AddAddresses(g_mime_message_get_from(message.get()), 0, &from);
    if (!from.empty()) out->from = from[0].second;
    AddAddresses(g_mime_message_get_to(message.get()), 1, &out->recipients);
    AddAddresses(g_mime_message_get_cc(message.get()), 2, &out->recipients);
    AddAddresses(g_mime_message_get_bcc(message.get()), 3, &out->recipients);
    Walk(g_mime_message_get_mime_part(message.get()), 0, true, out);
    out->envelope.attachments = static_cast<DWORD>(out->attachments.size());
    return true;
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
