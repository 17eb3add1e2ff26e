/*
 * Turns the bytes of one connection into a request and a response back into bytes. append()
 * buffers input and cuts it at each LF; parseLine() takes the lines in turn and fills in the
 * method, target and fields until an empty line ends the header. A Content-Length field creates
 * body_, whose presence decides whether append() finishes there or goes on counting body bytes.
 * The caller feeds append() while it returns NeedMore and stops at a refusal, since lines already
 * parsed are then still in the buffer.
 */
#include "Common/HttpMessage.h"

#include <algorithm>

#include <QStringDecoder>

namespace {

// Compares ranges directly, so the locale plays no part and bytes above 0x7f are rejected whether
// char is signed or not.
bool IsTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    for (const char* symbols = "!#$%&'*+-.^_`|~"; *symbols != '\0'; ++symbols) {
        if (c == *symbols) return true;
    }
    return false;
}

bool IsToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text) {
        if (!IsTokenChar(c)) return false;
    }
    return true;
}

// "METHOD SP target SP HTTP/d.d", the target free of spaces and control bytes.
bool ParseRequestLine(QByteArrayView line, QByteArray* method, QByteArray* target) {
    const qsizetype first = line.indexOf(' ');
    // Covers a missing space (-1) and a leading one (0), which would mean an empty method.
    if (first <= 0) return false;
    const qsizetype second = line.indexOf(' ', first + 1);
    // Covers a missing second space and two in a row, which would mean an empty target. In "GET /a
    // HTTP/1.1" the spaces are at 3 and 6.
    if (second <= first + 1) return false;
    const QByteArrayView version = line.sliced(second + 1);
    // The size test comes first, so the indexes below exist. It also refuses a further space: "GET
    // /a b HTTP/1.1" leaves the ten bytes "b HTTP/1.1" as version.
    if (version.size() != 8 || !version.startsWith("HTTP/") || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return false;
    }
    const QByteArrayView requestTarget = line.sliced(first + 1, second - first - 1);
    for (char c : requestTarget) {
        // Without the cast, bytes from 0x80 up could be negative and count as control bytes; they
        // are accepted in a target.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    // The results are written only after the last check, so method_ stays empty on failure.
    if (!IsToken(line.first(first))) return false;
    *method = line.first(first).toByteArray();
    *target = requestTarget.toByteArray();
    return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// A Content-Length value: decimal digits only, read without overflow; nothing when it is something else. Values
// past limit come back as limit + 1.
std::optional<qsizetype> ParseContentLength(QByteArrayView text, qsizetype limit) {
    if (text.isEmpty()) return std::nullopt;
    qsizetype value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops growing once past limit, which prevents overflow, while the loop still checks the
        // remaining digits. With limit 8388608, "99999999999" stops at 9999999 and comes back as
        // 8388609.
        if (value <= limit) value = value * 10 + (c - '0');
    }
    return std::min(value, limit + 1);
}

}  // namespace

HttpRequestMessage::Progress HttpRequestMessage::append(QByteArrayView bytes) {
    if (complete_) return Progress::Complete;
    if (headerComplete_) {
        // body_ is set here: a request without one became complete in the call that ended its
        // header.
        body_->append(bytes);
    } else {
        pending_.append(bytes);
        qsizetype start = 0;
        while (!headerComplete_) {
            // Bytes already searched hold no line end: a peer sending one byte at a time costs linear time.
            const qsizetype end = pending_.indexOf('\n', std::max(start, scanned_));
            if (end < 0) break;
            // Counts line ends and skipped empty lines too, across calls, so the limit holds for
            // the header as a whole.
            headerBytes_ += end + 1 - start;
            if (headerBytes_ > kMaxHeaderBytes) return Progress::TooLarge;
            // A view into pending_, which must not change during the loop; parseLine() copies what
            // it keeps.
            QByteArrayView line = QByteArrayView(pending_).sliced(start, end - start);
            if (line.endsWith('\r')) line.chop(1);
            start = end + 1;
            if (const Progress progress = parseLine(line); progress != Progress::NeedMore) return progress;
        }
        // What remains is an unfinished line or the first body bytes. After "GET /
        // HTTP/1.1\r\nHos" it is "Hos", and scanned_ becomes 3.
        pending_.remove(0, start);
        scanned_ = pending_.size();
        if (!headerComplete_) {
            // The unfinished line counts as well, or a line that never ends could grow without
            // bound.
            return headerBytes_ + pending_.size() > kMaxHeaderBytes ? Progress::TooLarge : Progress::NeedMore;
        }
        if (!body_) {
            complete_ = true;
            return Progress::Complete;
        }
        body_->append(pending_);
        pending_.clear();
    }
    // Tested before the length, so surplus bytes count towards the limit too. With a length of 5
    // and 7 bytes received, all 7 stay in the body; a length of 0 completes at once.
    if (body_->size() > kMaxBodyBytes) return Progress::TooLarge;
    if (body_->size() < contentLength_) return Progress::NeedMore;
    complete_ = true;
    return Progress::Complete;
}

// Takes one line without its line end. An empty method_ means the request line is still to come.
// NeedMore means the line was accepted, even the one that ends the header; append() learns of that
// from headerComplete_.
HttpRequestMessage::Progress HttpRequestMessage::parseLine(QByteArrayView line) {
    if (method_.isEmpty()) {
        // Empty lines before the request line are tolerated, as clients may send a stray line end.
        if (line.isEmpty()) return Progress::NeedMore;
        return ParseRequestLine(line, &method_, &target_) ? Progress::NeedMore : Progress::Malformed;
    }
    if (line.isEmpty()) {
        headerComplete_ = true;
        return Progress::NeedMore;
    }
    // Folded continuation lines are obsolete and ambiguous: refused.
    const qsizetype colon = line.indexOf(':');
    // A folded line starts with a space or tab, so its name is no token; "Host : x" fails in the
    // same way.
    if (colon <= 0 || !IsToken(line.first(colon))) return Progress::Malformed;
    QByteArrayView value = line.sliced(colon + 1);
    while (!value.isEmpty() && IsSpace(value.front())) value = value.sliced(1);
    while (!value.isEmpty() && IsSpace(value.back())) value.chop(1);
    // Tabs inside a value and bytes from 0x80 up pass; a stray CR or a NUL does not.
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return Progress::Malformed;
    }
    const QByteArray name = line.first(colon).toByteArray().toLower();
    headers_.insert(name, value.toByteArray());
    if (name == "host") hosts_.append(value.toByteArray());
    if (name == "content-length") {
        // A body that can never arrive would hold the connection until the peer gives up.
        const std::optional<qsizetype> length = ParseContentLength(value, kMaxBodyBytes);
        // An existing body_ shows that a length was read before. Lengths are compared as numbers,
        // so "5" and "05" agree.
        if (!length || (body_ && *length != contentLength_)) return Progress::BadLength;
        if (*length > kMaxBodyBytes) return Progress::LengthTooLarge;
        contentLength_ = *length;
        // Created even for length 0, which keeps an empty body distinct from none.
        if (!body_) body_.emplace();
    }
    return Progress::NeedMore;
}

QByteArray HttpSerializeResponse(int code, const QMap<QByteArray, QByteArray>& headers, const QByteArray& body) {
    QByteArray message = "HTTP/1.1 " + QByteArray::number(code) + ' ' + HttpReasonPhrase(code) + "\r\n";
    for (auto field = headers.begin(); field != headers.end(); ++field) {
        // The map's keys are case-sensitive, so names are compared in lower case to catch every
        // spelling.
        const QByteArray name = field.key().toLower();
        if (name == "content-length" || name == "connection") continue;
        message += field.key() + ": " + field.value() + "\r\n";
    }
    message += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    message += body;
    return message;
}

// The result is a string literal, valid for the program's whole run.
const char* HttpReasonPhrase(int code) {
    static const struct {
        int code;
        const char* phrase;
    } kPhrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
        {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
        {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a Teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& entry : kPhrases) {
        if (entry.code == code) return entry.phrase;
    }
    return "Unknown Status";
}

std::optional<QString> HttpDecodeUtf8(QByteArrayView bytes) {
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() converts only when its result becomes a QString, so hasError() means something only
    // after this assignment.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}
