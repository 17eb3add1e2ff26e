/*
 * Checks how HTTP requests are parsed, how responses are written, and how URLs and query strings
 * are decoded. Request bytes go into an incremental parser that reports its progress after an
 * append, so a table of requests is replayed in chunks of different sizes and must reach the same
 * verdict each time. Two tests run Python and take its standard library as the reference, reading
 * its answers line by line. The parameter test also inspects the log for the pieces that were
 * dropped.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Common/HttpListener.h"
#include "Common/HttpMessage.h"
#include "Common/Logger.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using Progress = HttpRequestMessage::Progress;

namespace {

// Ways to cut the same bytes into append calls. The numeric value shows up in failure messages: 0
// whole, 1 byte by byte, 2 halves.
enum class Feed { Whole, ByteByByte, Halves };

// Returns the first progress other than NeedMore, or NeedMore when the bytes run out. Once the
// parser has given a final answer the remaining chunks are dropped, so a message that completes
// early never sees what follows.
Progress FeedMessage(HttpRequestMessage& message, const std::string& bytes, Feed feed) {
    Progress progress = Progress::NeedMore;
    auto append = [&](size_t from, size_t length) {
        if (progress == Progress::NeedMore) progress = message.append(QByteArrayView(bytes.data() + from, length));
    };
    switch (feed) {
        case Feed::Whole: append(0, bytes.size()); break;
        case Feed::ByteByByte:
            for (size_t i = 0; i < bytes.size(); ++i) append(i, 1);
            break;
        case Feed::Halves:
            append(0, bytes.size() / 2);
            append(bytes.size() / 2, bytes.size() - bytes.size() / 2);
            break;
    }
    return progress;
}

std::string Hex(const QByteArray& bytes) { return bytes.toHex().toStdString(); }
QByteArray FromHex(const std::string& hex) { return QByteArray::fromHex(QByteArray::fromStdString(hex)); }

}  // namespace

TEST(HttpRequestMessage, CompletionRules) {
    // Stops after the Host line, without the blank line that ends a header, so that a case can add
    // more fields or end the header itself.
    const std::string header = "POST /cmd?a=1 HTTP/1.1\r\nHost: 127.0.0.1:10000\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        Progress progress;
        const char* body;       // null: no body; checked when complete
        const char* bytewise;   // the body when the bytes arrive one by one (completion comes at the first moment)
    };
    // In "length passed", three bytes are promised and five are sent. Whole or in halves, the last
    // chunk brings all five and the body is "hello"; byte by byte, the message completes at the
    // third and the body is "hel". The lengths that are too large have no blank line after them,
    // which shows that they are refused before the header ends. 18446744073709551617 is 2^64 + 1
    // and would become 1 if it wrapped at 64 bits.
    const Case cases[] = {
        {"no length", header + "\r\n", Progress::Complete, nullptr, nullptr},
        {"no length, body ignored", header + "\r\nignored", Progress::Complete, nullptr, nullptr},
        {"length reached", header + "Content-Length: 5\r\n\r\nhello", Progress::Complete, "hello", "hello"},
        {"length short", header + "Content-Length: 5\r\n\r\nhel", Progress::NeedMore, nullptr, nullptr},
        {"length passed", header + "Content-Length: 3\r\n\r\nhello", Progress::Complete, "hello", "hel"},
        {"length zero", header + "Content-Length: 0\r\n\r\n", Progress::Complete, "", ""},
        {"padded", header + "content-length:   2  \r\n\r\nhi", Progress::Complete, "hi", "hi"},
        {"two equal lengths", header + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nhi", Progress::Complete,
         "hi", "hi"},
        {"at the body limit", header + "Content-Length: 8388608\r\n\r\n", Progress::NeedMore, nullptr, nullptr},
        // Lengths no body can reach are refused at once, never waited for.
        {"not a number", header + "Content-Length: abc\r\n\r\nhi", Progress::BadLength, nullptr, nullptr},
        {"empty", header + "Content-Length:\r\n\r\n", Progress::BadLength, nullptr, nullptr},
        {"number then text", header + "Content-Length: 2abc\r\n\r\nhi", Progress::BadLength, nullptr, nullptr},
        {"signed", header + "Content-Length: +2\r\n\r\nhi", Progress::BadLength, nullptr, nullptr},
        {"negative", header + "Content-Length: -1\r\n\r\nnever enough", Progress::BadLength, nullptr, nullptr},
        {"two lengths that differ", header + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi",
         Progress::BadLength, nullptr, nullptr},
        {"beyond the body limit", header + "Content-Length: 8388609\r\n", Progress::LengthTooLarge, nullptr,
         nullptr},
        {"beyond 32 bits", header + "Content-Length: 99999999999\r\n", Progress::LengthTooLarge, nullptr, nullptr},
        {"beyond 64 bits", header + "Content-Length: 18446744073709551617\r\n", Progress::LengthTooLarge, nullptr,
         nullptr},
        {"bare line feeds", "GET /x HTTP/1.0\nContent-Length: 2\n\nok", Progress::Complete, "ok", "ok"},
        {"stray line ends first", "\r\n\r\nGET /x HTTP/1.1\r\n\r\n", Progress::Complete, nullptr, nullptr},
        {"incomplete header", header, Progress::NeedMore, nullptr, nullptr},
        {"no version", "GET /x\r\n\r\n", Progress::Malformed, nullptr, nullptr},
        {"not http", "HELLO THERE\r\n\r\n", Progress::Malformed, nullptr, nullptr},
        {"two spaces", "GET  /x HTTP/1.1\r\n\r\n", Progress::Malformed, nullptr, nullptr},
        {"bad version", "GET /x HTTP/11\r\n\r\n", Progress::Malformed, nullptr, nullptr},
        {"control byte in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), Progress::Malformed, nullptr, nullptr},
        {"field without colon", header + "NoColon\r\n\r\n", Progress::Malformed, nullptr, nullptr},
        {"space in field name", header + "Bad Name: v\r\n\r\n", Progress::Malformed, nullptr, nullptr},
        {"folded field", header + "X: a\r\n  b\r\n\r\n", Progress::Malformed, nullptr, nullptr},
        {"NUL in value", header + std::string("X: a\0b\r\n\r\n", 10), Progress::Malformed, nullptr, nullptr},
        {"header too large", header + "X: " + std::string(HttpRequestMessage::kMaxHeaderBytes, 'a'),
         Progress::TooLarge, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        for (Feed feed : {Feed::Whole, Feed::ByteByByte, Feed::Halves}) {
            HttpRequestMessage message;
            const Progress progress = FeedMessage(message, c.bytes, feed);
            const std::string where = std::string(c.name) + " feed " + std::to_string(static_cast<int>(feed));
            ASSERT_EQ(progress, c.progress) << where;
            if (progress != Progress::Complete) continue;
            const char* body = feed == Feed::ByteByByte ? c.bytewise : c.body;
            // No body and an empty body are different results: without Content-Length there is
            // none even if bytes follow, while a length of 0 gives one that is present but empty.
            if (body == nullptr) {
                EXPECT_FALSE(message.body().has_value()) << where;
            } else {
                ASSERT_TRUE(message.body().has_value()) << where;
                EXPECT_EQ(message.body()->toStdString(), body) << where;
            }
        }
    }
}

TEST(HttpRequestMessage, FieldsAndTarget) {
    HttpRequestMessage message;
    ASSERT_EQ(message.append("GET /a%20b?x=1&y HTTP/1.1\r\nHost: one\r\nX-Twice: first\r\nHOST: two\r\n"
                             "x-twice: second\r\nX-Empty:\r\n\r\n"),
              Progress::Complete);
    EXPECT_EQ(message.method(), "GET");
    // The target stays as sent, with %20 and the query untouched; HttpListenerRequest does the
    // decoding.
    EXPECT_EQ(message.target(), "/a%20b?x=1&y");
    // Field names match in any case, and a later value replaces an earlier one.
    EXPECT_EQ(message.headers().value("x-twice"), "second");
    EXPECT_EQ(message.headers().value("x-empty"), "");
    EXPECT_TRUE(message.headers().contains("x-empty"));
    // Repeated Host lines are not merged like that: both values are kept, in order of arrival.
    EXPECT_EQ(message.hosts(), QList<QByteArray>({"one", "two"}));
    EXPECT_TRUE(message.headerComplete());
}

// Bytes past the promised length count against the body limit too.
TEST(HttpRequestMessage, BodyCap) {
    HttpRequestMessage message;
    ASSERT_EQ(message.append("POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n"), Progress::NeedMore);
    // A single append brings one byte more than the limit. The promised length is reached within
    // it, yet the answer is TooLarge and not Complete.
    EXPECT_EQ(message.append(QByteArray(HttpRequestMessage::kMaxBodyBytes + 1, 'b')), Progress::TooLarge);
}

TEST(HttpSerializeResponse, StatusLineFieldsAndLength) {
    // The caller's Content-Length and Connection are replaced, even when spelled in lower case:
    // 999 becomes 8, the size of "not here", and keep-alive becomes close. X-Reason passes through
    // unchanged.
    const QByteArray response = HttpSerializeResponse(
        404, {{"X-Reason", "none"}, {"content-length", "999"}, {"Connection", "keep-alive"}}, "not here");
    EXPECT_EQ(response.toStdString(),
              "HTTP/1.1 404 Not Found\r\nX-Reason: none\r\nContent-Length: 8\r\nConnection: close\r\n\r\nnot here");
    EXPECT_EQ(HttpSerializeResponse(200, {}, {}).toStdString(),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Python prints one line for each code from 100 to 599. Codes its table lacks come out as "Unknown
// Status", so HttpReasonPhrase must answer with that text too.
TEST(HttpReasonPhrase, AgreesWithPythonsTable) {
    const RunResult python = RunPython(
        "import http\n"
        "for code in range(100, 600):\n"
        "    try: print(code, http.HTTPStatus(code).phrase)\n"
        "    except ValueError: print(code, 'Unknown Status')\n");
    ASSERT_EQ(python.status, 0) << python.err;
    std::istringstream lines(python.out);
    int checked = 0;
    for (std::string line; std::getline(lines, line); ++checked) {
        // stoi stops at the space, and as the codes all have three digits the phrase starts at
        // index 4: "404 Not Found" splits into 404 and "Not Found".
        const int code = std::stoi(line);
        EXPECT_EQ(HttpReasonPhrase(code), line.substr(4)) << code;
    }
    // Without this count, output that ended early would pass with few codes compared.
    EXPECT_EQ(checked, 500);
}

// A sample is one line of two tokens, the input and the expected result, both in hex so that
// spaces, NULs and multi-byte characters survive the trip through text.
TEST(HttpListenerRequest, UnescapeAgreesWithPythonsUnquote) {
    // Random mixes of escapes (valid and not, of random bytes and of UTF-8 sequences), literal multi-byte
    // characters, "+" and stray "%"; Python answers unquote(errors='strict') or "-" where it refuses the bytes.
    const RunResult python = RunPython(R"(
import random, urllib.parse
random.seed(20240601)
pieces = ['%41', '%2B', '%2b', '+', '%', '%4', '%zz', '%%41', 'a', 'Z', ' ', '/', '\u00e9', '\u20ac', '\U0001F600',
          '\ufeff', '%EF%BB%BF', '%C3%A9', '%E2%82%AC', '%F0%9F%98%80', '%C3', '%A9', '%ED%A0%80', '%C0%AF',
          '%F4%90%80%80', '%EF%BF%BE', '%00']
for _ in range(3000):
    if random.random() < 0.3:
        s = ''.join('%%%02X' % random.randrange(256) for _ in range(random.randrange(1, 6)))
    else:
        s = ''.join(random.choice(pieces) for _ in range(random.randrange(0, 8)))
    try:
        out = urllib.parse.unquote(s, errors='strict').encode().hex()
    except UnicodeDecodeError:
        out = '-'
    print(s.encode().hex() or '_', out or '_')
)");
    ASSERT_EQ(python.status, 0) << python.err;
    std::istringstream lines(python.out);
    int compared = 0;
    int refused = 0;
    // Extraction with >> cannot yield an empty token, so an empty string travels as "_". A refusal
    // is "-"; neither sign can be mistaken for hex.
    for (std::string input, expected; lines >> input >> expected; ++compared) {
        const QString text = HttpDecodeUtf8(FromHex(input == "_" ? "" : input)).value();
        const std::optional<QString> decoded = HttpListenerRequest::unescape(text);
        if (expected == "-") {
            ++refused;
            EXPECT_FALSE(decoded.has_value()) << input;
        } else {
            ASSERT_TRUE(decoded.has_value()) << input;
            EXPECT_EQ(Hex(decoded->toUtf8()), expected == "_" ? "" : expected) << input;
        }
    }
    EXPECT_EQ(compared, 3000);
    EXPECT_GT(refused, 100);  // the sample reaches both outcomes
}

TEST(HttpListenerRequest, ParseParameters) {
    Sandbox sandbox;
    LoggerInit("Agent");
    using P = HttpParameters;
    // A name without "=" maps to nullopt, while "empty=" maps to an empty string. In
    // "a=1&bare&&x=b=c" the empty piece is skipped and x=b=c is dropped for its second "=". Names
    // are decoded like values, so %6B%65%79 becomes key, but "+" stays a plus. In "a=1&a=2&a" the
    // last entry wins, leaving nullopt.
    const struct {
        QString text;
        P expected;
    } cases[] = {
        {"a=1&bare&&x=b=c", P {{"a", "1"}, {"bare", std::nullopt}}},
        {"k=%41&plus=a+b&euro=%E2%82%AC&%6B%65%79=v",
         P {{"k", "A"}, {"plus", "a+b"}, {"euro", "\u20ac"}, {"key", "v"}}},
        {"a=1&a=2&a", P {{"a", std::nullopt}}},
        {"=v&empty=&&", P {{"empty", ""}}},
        {"bad=%FF&good=1&%C3=x", P {{"good", "1"}}},
        {"", P {}},
        {QString(), P {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpListenerRequest::parseParameters(c.text), c.expected) << c.text.toStdString();
    }
    LoggerFini();
    const std::string log = ReadFile(sandbox.logFolder() + "/Agent.log");
    // A dropped piece is logged exactly once, in the form it had before decoding.
    for (const char* piece : {"x=b=c", "bad=%FF", "%C3=x"}) {
        EXPECT_EQ(LinesContaining(log, std::string(": Invalid URL parameter: ") + piece).size(), 1u) << piece;
    }
}

TEST(HttpListenerRequest, PathAndParameters) {
    const struct {
        const char* url;
        QString path;
    } cases[] = {
        {"/topActivityInfo", "/topActivityInfo"},
        {"/a%20b%2Fc?x=%41", "/a b/c"},
        {"http://127.0.0.1:10000/switchorientation?x=%41", "/switchorientation"},
        {"/bad%FF?x=%41", QString()},
    };
    // The path comes without query, scheme or host, and decoded: "/a%20b%2Fc?x=%41" gives "/a
    // b/c". The byte %FF is not valid UTF-8, so that path comes out empty, yet its parameters are
    // still read.
    for (const auto& c : cases) {
        const HttpListenerRequest request(c.url, {}, std::nullopt);
        EXPECT_EQ(request.path(), c.path) << c.url;
        if (QByteArray(c.url).contains('?')) {
            EXPECT_EQ(request.param("x"), "A") << c.url;
        }
    }
    const HttpListenerRequest bare("/p?flag", {}, QByteArray("body"));
    EXPECT_TRUE(bare.params().contains("flag"));
    // param() answers nullopt both for a name without a value and for an absent one, so only
    // params() can tell them apart.
    EXPECT_EQ(bare.param("flag"), std::nullopt);
    EXPECT_EQ(bare.param("missing"), std::nullopt);
    EXPECT_EQ(bare.body(), QByteArray("body"));
}
