/*
 * Drives the loopback HTTP listener, and the command processor on top of it, over real
 * connections. The fixture serves two commands on a thread of its own while the test thread plays
 * the client with curl, Python's http.client or raw bytes. What a test can check is the reply, the
 * count of requests that reached a command, and the log, which tells why a request was turned
 * away. The tests named HttpListener do without the fixture and look at the handler interface,
 * recovery after a failed accept, and the choice of port. The logger is opened before the
 * listener, as the listener writes its refusals there.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <QThread>

#include "Common/CommandProcessor.h"
#include "Common/Logger.h"
#include "Tests/Common/ListenerSupport.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace ListenerSupport;

namespace {

// The echo command's reply: every parameter (sorted by key) and the text, so that a test sees exactly what the
// command was given.
QString Describe(const HttpParameters& params, const std::optional<QString>& text) {
    QStringList parts;
    // A key without "=" has no value and prints as "(null)", whereas an empty value prints as
    // nothing, so the two stay apart.
    for (auto it = params.begin(); it != params.end(); ++it) {
        parts << it.key() + "=" + (it.value() ? *it.value() : QStringLiteral("(null)"));
    }
    // Likewise "text=" is an empty body and "text=(none)" no body at all.
    parts << "text=" + (text ? *text : QStringLiteral("(none)"));
    return parts.join(';');
}

// A command processor served on its own thread, with "/echo" and "/count" (how many requests reached a command).
class CommandListener : public ::testing::Test {
protected:
    void SetUp() override {
        LoggerInit("ListenerTest");
        // The factory returns the processor, kept alive by its shared pointer, and the port, with
        // 0 for a failed listen().
        server_ = std::make_unique<ServerThread>([this] {
            auto processor = std::make_shared<CommandProcessor>();
            processor->addPath("/echo", Describe);
            processor->addPath("/count", [this](const HttpParameters&, const std::optional<QString>&) {
                // Counts first and answers with the new number, so the first request served gets
                // "1".
                return QString::number(++count_);
            });
            return std::make_pair(std::shared_ptr<void>(processor), processor->listen() ? processor->port() : 0);
        });
        ASSERT_NE(server_->port(), 0);
    }
    void TearDown() override {
        // The server goes first because it may still write log lines while it stops. A test may
        // have reset it already, and resetting an empty pointer does nothing.
        server_.reset();
        LoggerFini();
    }

    int port() const { return server_->port(); }
    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port()) + target; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string logPath() const { return sandbox_.logFolder() + "/ListenerTest.log"; }
    std::string log() const { return ReadFile(logPath()); }

    Sandbox sandbox_;
    // Raised on the server's thread and read on the test's, hence atomic.
    std::atomic<int> count_ {0};
    // Declared last so that it is destroyed first, while the counter its command uses still
    // exists.
    std::unique_ptr<ServerThread> server_;
};

RunResult Curl(const std::vector<std::string>& args) {
    // The -g keeps curl from expanding brackets and braces in the URL, and -S brings error
    // messages back that -s would hide.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-S", "-g", "--max-time", HangLimitSeconds()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// Python's http.client: prints the status, the reason, the sorted field names and the body.
RunResult PythonClient(int port, const std::string& method, const std::string& target, const char* body = nullptr) {
    std::vector<std::string> args = {std::to_string(port), HangLimitSeconds(), method, target};
    // A null body adds no argument and the script sends none. An empty one adds an empty argument,
    // which the script passes on as a body of zero bytes.
    if (body != nullptr) args.push_back(body);
    return RunPython(R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=int(sys.argv[2]))
c.request(sys.argv[3], sys.argv[4], body=sys.argv[5].encode() if len(sys.argv) > 5 else None)
r = c.getresponse()
print(r.status, r.reason, ",".join(sorted(k.lower() for k in r.headers.keys())))
sys.stdout.write(r.read().decode())
)",
                     args);
}

}  // namespace

// The first query packs many rules into one line. The second "a" wins over the first, "bare" has
// no value, the gap in "&&" is passed over, "x=b=c" is dropped, and so is "=v" with its empty key.
// A plus sign stays a plus, so "%41+%2B" becomes "A++". Paths are decoded before they are looked
// up, but case and a trailing slash count, and an unknown path is answered "0".
TEST_F(CommandListener, ServesCurl) {
    const struct {
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {{url("/echo?a=1&bare&&x=b=c&k=%41+%2B&m=%E2%82%AC%F0%9F%98%80&a=2&=v")},
         "a=2;bare=(null);k=A++;m=\u20ac\U0001F600;text=(none)"},
        {{url("/echo")}, "text=(none)"},
        {{"-d", "body text \u00e9 & more", url("/echo?p=%C3%A9")}, "p=\u00e9;text=body text \u00e9 & more"},
        {{"-X", "PUT", "--data-binary", "", url("/echo")}, "text="},
        {{url("/ec%68o?z")}, "z=(null);text=(none)"},
        {{url("/nothing?x=1")}, "0"},
        {{url("/Echo")}, "0"},
        {{url("/echo/")}, "0"},
    };
    for (const auto& c : cases) {
        const RunResult curl = Curl(c.args);
        EXPECT_EQ(curl.status, 0) << curl.err;
        EXPECT_EQ(curl.out, c.reply) << c.args.back();
    }
    // The dropped parameter leaves exactly one line behind, though the request itself was served.
    EXPECT_EQ(LinesContaining(log(), ": Invalid URL parameter: x=b=c").size(), 1u);
}

// A second, independent client. The field names in the output show that a reply carries Connection
// and Content-Length and nothing more, and the POST shows that a body of the form "k=v&w" arrives
// as text and is not taken for parameters.
TEST_F(CommandListener, ServesPythonHttpClient) {
    const struct {
        std::string method;
        std::string target;
        const char* body;
        std::string output;
    } cases[] = {
        {"GET", "/echo?x=%C3%A9&y=a%2Bb", nullptr, "200 OK connection,content-length\nx=\u00e9;y=a+b;text=(none)"},
        {"POST", "/echo", "k=v&w", "200 OK connection,content-length\ntext=k=v&w"},
        {"DELETE", "/missing", "", "200 OK connection,content-length\n0"},
    };
    for (const auto& c : cases) {
        const RunResult python = PythonClient(port(), c.method, c.target, c.body);
        EXPECT_EQ(python.status, 0) << python.err;
        EXPECT_EQ(python.out, c.output) << c.target;
    }
}

TEST_F(CommandListener, CompletesRequestsByTheirFraming) {
    const std::string head = "POST /echo?f=1 HTTP/1.1\r\nHost: " + host() + "\r\n";
    const struct {
        const char* name;
        // Sent one after the other, so a request can arrive in parts. "hello " and "world" make up
        // the 11 bytes announced.
        std::vector<std::string> pieces;
        std::string body;
    } cases[] = {
        {"header and body apart", {head + "Content-Length: 11\r\n\r\n", "hello ", "world"}, "f=1;text=hello world"},
        {"no length, later body ignored", {head + "\r\n", "ignored"}, "f=1;text=(none)"},
        {"HTTP/1.0 without Host", {"GET /echo?f=2 HTTP/1.0\r\n\r\n"}, "f=2;text=(none)"},
        {"body not UTF-8", {head + "Content-Length: 2\r\n\r\n\xff\xfe"}, "f=1;text=(none)"},
    };
    for (const auto& c : cases) {
        // Without a Content-Length the request is complete at the blank line, and later bytes are
        // no body. A body that is not valid UTF-8 reaches the command as no text, yet the request
        // is answered.
        const Response response = ParseResponse(Exchange(port(), c.pieces));
        EXPECT_EQ(response.status, 200) << c.name;
        EXPECT_EQ(response.reason, "OK") << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
    }
    // One request per connection: a second one on the same connection is never answered.
    const std::string twice = "GET /count HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    EXPECT_EQ(ParseResponse(Exchange(port(), {twice + twice})).body, "1");
    // The reply alone could not show whether the second request had run unanswered; the counter
    // does.
    EXPECT_EQ(count_, 1);
}

// An empty reply means that the listener closed without a status line. The last case announces
// exactly 8 MiB, which is still allowed, and then sends 9 MiB, so it is the bytes received that go
// over the limit.
TEST_F(CommandListener, ClosesWithoutAnswerWhenTheRequestEndsEarlyOrIsBad) {
    const struct {
        const char* name;
        std::string bytes;
        // Ends the client's sending side, so that the listener sees the end of input in the middle
        // of the header.
        bool shutdownAfterSending;
        std::string logged;
    } cases[] = {
        {"peer closes inside the header", "GET /count HTTP/1.1\r\nHost: ", true, "HTTP peer closed connection"},
        {"not HTTP", "HELLO\r\n\r\n", false, "Cannot append HTTP message bytes"},
        {"header too large", "GET /count HTTP/1.1\r\nX-Big: " + std::string(70000, 'a'), false,
         "HTTP request too large"},
        {"body beyond its length and the limit",
         "POST /count HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + std::string(9 << 20, 'b'), false,
         "HTTP request too large"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Exchange(port(), {c.bytes}, c.shutdownAfterSending), "") << c.name;
        // The line is written by the server's thread and may come after the connection is closed,
        // so it is waited for.
        EXPECT_TRUE(WaitForFileText(logPath(), "-[HttpListenerConnection handleRead:] " + c.logged)) << c.name;
        // Two cases expect the same line. The log is removed and opened afresh so that a case
        // cannot pass on what an earlier one wrote.
        RemoveTree(logPath());
        LoggerReopen();
    }
    EXPECT_EQ(count_, 0);
}

// A length that no body can ever reach is answered at once, while the client still holds its connection open.
TEST_F(CommandListener, AnswersLengthsThatCanNeverBeReachedAtOnce) {
    const struct {
        const char* length;
        // Anything but plain digits is 400, a number above the limit 413. 18446744073709551617 is
        // 2 to the 64th plus 1 and would become 1 if it wrapped, so it has to be caught as too
        // large. 8388609 is one byte above 8 MiB.
        int status;
    } cases[] = {
        {"-1", 400}, {"abc", 400}, {"+5", 400}, {"5 5", 400}, {"18446744073709551617", 413}, {"99999999999", 413},
        {"8388609", 413},
    };
    for (const auto& c : cases) {
        const Response response = ParseResponse(
            Exchange(port(), {"POST /count HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + c.length + "\r\n"}));
        EXPECT_EQ(response.status, c.status) << c.length;
    }
    EXPECT_EQ(count_, 0);
}

// A client that stops half-way is closed after ten seconds; others are served meanwhile.
TEST_F(CommandListener, ClosesAStalledRequestAndServesOthersMeanwhile) {
    const int stalled = Connect(port());
    ASSERT_NE(stalled, -1);
    // Breaks off inside the Host field, so the listener can neither answer nor refuse and has to
    // wait.
    const std::string half = "GET /count HTTP/1.1\r\nHost: 127.0.";
    ASSERT_EQ(send(stalled, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    const auto start = std::chrono::steady_clock::now();
    // Served while the stalled connection is still open, which shows that one slow client does not
    // hold up the rest.
    const RunResult curl = Curl({url("/echo?while=stalled")});
    EXPECT_EQ(curl.out, "while=stalled;text=(none)") << curl.err;
    EXPECT_EQ(ReadAll(stalled), "");
    char byte;
    // Tells a closed connection from a wait that was given up: recv answers 0 at the end of the
    // stream, but -1 when there is merely nothing to read.
    EXPECT_EQ(recv(stalled, &byte, 1, MSG_DONTWAIT), 0) << "still open";
    // Qt's coarse timers may fire a little early, never much.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    close(stalled);
    EXPECT_TRUE(WaitForFileText(logPath(), "-[HttpListenerConnection handleRead:] HTTP request not complete after 10 "
                                           "seconds"));
    EXPECT_EQ(count_, 0);
}

// Name and port must both fit. The name is compared whole and without regard to case, so a longer
// name that begins with "localhost." is refused. A request without Host is served, but two Host
// fields are not. If the target names a host too, both have to be allowed, and a user name in
// front of the host is refused.
TEST_F(CommandListener, ServesOnlyItsOwnHostNames) {
    const std::string p = std::to_string(port());
    const std::string other = std::to_string(port() + 1);
    const struct {
        std::string fields;
        int status;
        // A plain path unless a case gives a full URL.
        std::string target = "/count";
    } cases[] = {
        {"Host: 127.0.0.1:" + p + "\r\n", 200},
        {"Host: localhost:" + p + "\r\n", 200},
        {"Host: LocalHost:" + p + "\r\n", 200},
        {"Host: 10.0.2.2:" + p + "\r\n", 200},
        {"", 200},
        {"Host: 127.0.0.1:" + other + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: attacker.example:" + p + "\r\n", 403},
        {"Host: localhost.attacker.example:" + p + "\r\n", 403},
        {"Host: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n", 403},
        // Refused at the end of the header, without waiting for the promised body.
        {"Host: attacker.example:" + p + "\r\nContent-Length: 100\r\n", 403},
        // An absolute-form target names its host too.
        {"", 200, "http://127.0.0.1:" + p + "/count"},
        {"Host: 127.0.0.1:" + p + "\r\n", 200, "http://localhost:" + p + "/count?x"},
        {"", 403, "http://attacker.example:" + p + "/count"},
        {"Host: 127.0.0.1:" + p + "\r\n", 403, "http://attacker.example:" + p + "/count"},
        {"", 403, "http://127.0.0.1:" + other + "/count"},
        {"", 403, "http://me@127.0.0.1:" + p + "/count"},
    };
    // Follows what /count should answer. If a refused request reached the command all the same,
    // the next served one would answer one too high.
    int served = 0;
    for (const auto& c : cases) {
        const Response response =
            ParseResponse(Exchange(port(), {"POST " + c.target + " HTTP/1.1\r\n" + c.fields + "\r\n"}));
        EXPECT_EQ(response.status, c.status) << c.fields;
        if (c.status == 200) {
            EXPECT_EQ(response.body, std::to_string(++served)) << c.fields;
        } else {
            EXPECT_EQ(response.reason, "Forbidden");
            EXPECT_EQ(response.body, "");
        }
    }
    EXPECT_EQ(count_, served);
    // The quote mark ties the match to the start of the name, so the host beginning with
    // "localhost." is not among the five.
    EXPECT_EQ(LinesContaining(log(), ": Refused HTTP request for host 'attacker.example").size(), 5u);
}

// A stream of refused requests writes a few lines and their count, not a line each.
TEST_F(CommandListener, AStreamOfRefusedRequestsDoesNotFillTheLog) {
    const std::string request = "GET /count HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port()) + "\r\n\r\n";
    constexpr int kRequests = 3000;
    // Stops at the first wrong answer, as the limit on lines below means something only if all
    // 3000 were refused.
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(ParseResponse(Exchange(port(), {request})).status, 403) << i;
    server_.reset();  // the listener's last lines are in
    LoggerFini();     // and any count still pending
    const std::string text = log();
    const size_t lines = LinesContaining(text, ": Refused HTTP request for host").size();
    // At most one line for thirty requests, while the next check makes sure that the rest were
    // counted and not dropped in silence.
    EXPECT_LE(lines, 100u) << text.substr(0, 2000);
    EXPECT_FALSE(LinesContaining(text, "... suppressed ").empty()) << text.substr(0, 2000);
    EXPECT_EQ(count_, 0);
}

// Only the user's own programs are served: another user's connection is answered 403 at once and logged, whether
// it sends a request or only holds the connection.
TEST_F(CommandListener, AnotherUsersConnectionsAreRefused) {
    // Without the right to act as another user there is nothing to test, so the test is skipped
    // and does not fail.
    const std::optional<uid_t> stranger = StrangerUid();
    if (!stranger) GTEST_SKIP() << kNeedsRootToActAsAnotherUser;
    SpawnOptions options;
    options.user = *stranger;
    // The script asks twice, once with a request and once sending nothing, and prints each status
    // line. A reset counts as the end of the reply, because closing a connection with unread bytes
    // makes TCP send one.
    const RunResult python = RunProgram(
        {kSystemPython, "-c",
         "import socket, sys\n"
         "port, limit = int(sys.argv[1]), float(sys.argv[2])\n"
         "def ask(request):\n"
         "    s = socket.create_connection(('127.0.0.1', port), timeout=limit)\n"
         "    if request: s.sendall(request)\n"
         "    data = b''\n"
         "    while True:\n"
         "        try: chunk = s.recv(4096)\n"
         "        except ConnectionResetError: break\n"
         "        if not chunk: break\n"
         "        data += chunk\n"
         "    return data.split(b'\\r\\n')[0].decode()\n"
         "print(ask(b'GET /count HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\n\\r\\n' % port))\n"
         "print(ask(b''))\n",
         std::to_string(port()), HangLimitSeconds()},
        options);
    EXPECT_EQ(python.out, "HTTP/1.1 403 Forbidden\nHTTP/1.1 403 Forbidden\n") << python.err;
    EXPECT_EQ(count_, 0);
    EXPECT_TRUE(WaitForFileText(logPath(), ": Refused HTTP connection from user " + std::to_string(*stranger)));
    // The user's own request is still served.
    EXPECT_EQ(Curl({url("/count")}).out, "1");
}

// The user's own connections are capped (no other user's are held): one beyond is answered 503 at once and closed,
// and once the held ones go, requests are served again.
TEST_F(CommandListener, ConnectionsOfOneUserAreCapped) {
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit raised = saved;
    // This process holds the client ends and, with the server on one of its threads, the accepted
    // ends too. The soft limit cannot go above the hard one, hence the min.
    raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &raised);
    std::vector<int> held;
    // Fills the cap exactly with connections that send nothing.
    for (size_t i = 0; i < HttpListener::kMaxConnections; ++i) {
        const int fd = Connect(port());
        ASSERT_NE(fd, -1);
        held.push_back(fd);
    }
    // One more request waits behind none of them: it is turned away at once.
    const Response refused = ParseResponse(Exchange(port(), {"GET /count HTTP/1.1\r\n\r\n"}));
    EXPECT_EQ(refused.status, 503);
    // Many more idle connections cost the listener nothing: each is closed at once.
    std::vector<int> more;
    for (int i = 0; i < 1000; ++i) more.push_back(Connect(port()));
    for (const int fd : more) {
        // The first 12 characters are the version, a blank and the status, so the reason may be
        // worded in any way.
        EXPECT_EQ(ReadAll(fd).substr(0, 12), "HTTP/1.1 503");
        close(fd);
    }
    for (const int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // The line shows that the listener has seen at least one held connection go. Asked earlier,
    // the request below could still find every place taken and get a 503.
    EXPECT_TRUE(WaitForFileText(logPath(), "HTTP peer closed connection"));
    EXPECT_EQ(Curl({url("/count")}).out, "1");
    // The line must name our own user and the cap, which tells this refusal from the one for
    // another user.
    EXPECT_FALSE(LinesContaining(log(), ": Refused HTTP connection from user " + std::to_string(geteuid()) + ": " +
                                            std::to_string(HttpListener::kMaxConnections) +
                                            " connections open").empty());
}

// Uses the listener without a command processor. The handler notes what it was given and sets
// status, field and body, and the client must receive just that, with the reason "Created" filled
// in for 201.
TEST(HttpListener, HandlerSeesTheRequestAndShapesTheResponse) {
    Sandbox sandbox;
    LoggerInit("ListenerTest");
    // The handler runs on the server's thread, so the notes are shared between two threads and
    // both sides take the lock.
    std::mutex lock;
    std::vector<std::string> seen;
    ServerThread server([&] {
        auto handler = [&](const HttpListenerRequest& request, HttpListenerResponse& response) {
            std::lock_guard<std::mutex> guard(lock);
            // The URL as sent, the decoded path, one field and the body, parted by bars. The field
            // goes out as "X-Custom" and is looked up in lower case.
            seen.push_back(request.url().toStdString() + "|" + request.path().toStdString() + "|" +
                           request.headers().value("x-custom").toStdString() + "|" +
                           (request.body() ? "body:" + request.body()->toStdString() : "no body"));
            response.setCode(201);
            response.setHeader("X-Answer", "42");
            response.setBody("made");
        };
        auto listener = std::make_shared<HttpListener>(handler);
        return std::make_pair(std::shared_ptr<void>(listener), listener->listen() ? listener->port() : 0);
    });
    ASSERT_NE(server.port(), 0);
    const RunResult python = RunPython(R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=int(sys.argv[2]))
c.request("PUT", "/made%20here?x=1", body=b"payload", headers={"X-Custom": "yes"})
r = c.getresponse()
print(r.status, r.reason, r.getheader("X-Answer"), r.read().decode())
)",
                                     {std::to_string(server.port()), HangLimitSeconds()});
    EXPECT_EQ(python.out, "201 Created 42 made\n") << python.err;
    // A request with neither fields nor body: the missing field gives an empty place between two
    // bars, and the body is absent, not empty.
    const std::string raw = Exchange(server.port(), {"GET /plain HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(ParseResponse(raw).status, 201);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string> {"/made%20here?x=1|/made here|yes|body:payload",
                                               "/plain|/plain||no body"}));
    LoggerFini();
}

// The listener must outlive a failed accept. The probe can open exactly one more descriptor: a first client takes
// it, a second one's accept fails, and once the first goes the second must still be served.
TEST(HttpListener, KeepsAcceptingAfterAFailedAccept) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address and undefined-behaviour checks need spare descriptors in the probe";
#endif
    Sandbox sandbox;
    Child probe = Spawn({TestProgram("HttpListenerProbe")});
    // Six bytes are five digits and the newline, as the range starts at 10000. Their arrival also
    // shows that the probe has set its limit and is listening.
    const std::string line = ReadBytes(probe.stdoutFd, 6);
    ASSERT_EQ(line.size(), 6u) << ReadAll(probe.stderrFd, std::chrono::seconds(1));
    const int port = std::stoi(line);
    const int holder = Connect(port);
    // Connecting succeeds although the probe cannot accept it, because the kernel completes the
    // handshake and queues the connection. The request can be sent for the same reason.
    const int waiting = Connect(port);
    ASSERT_NE(holder, -1);
    ASSERT_NE(waiting, -1);
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ASSERT_EQ(send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string log = sandbox.logFolder() + "/ListenerProbe.log";
    // Must be seen before the holder closes. Otherwise the second client might be accepted in the
    // ordinary way and the test would prove nothing.
    EXPECT_TRUE(WaitForFileText(log, ": Cannot accept HTTP connection: "));
    // Gives the probe its one descriptor back.
    close(holder);
    EXPECT_EQ(ParseResponse(ReadAll(waiting)).body, "pong");
    close(waiting);
    EXPECT_TRUE(WaitForFileText(log, "HTTP peer closed connection"));
    Dispose(probe);
}

// The port range, in a network namespace of its own so that nothing else on the machine holds its ports.
TEST(HttpListener, TakesTheFirstFreePortOfTheRange) {
    Sandbox sandbox;
    LoggerInit("PortTest");
    EnsureQtApplication();
    // The thread only fills in these results. They are judged in the test's own function, where
    // GTEST_SKIP and ASSERT can end the test.
    std::string skipped;
    int third = 0;
    bool allTaken = true;
    int fixed = 0;
    bool fixedTaken = true;
    // A thread of its own because unshare moves just the calling thread into the new namespace;
    // the rest of the process keeps its network.
    QThread* thread = QThread::create([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("no network namespace: ") + strerror(errno);
            return;
        }
        // The loopback device of a new namespace starts out down. Its flags are read first so that
        // IFF_UP is added to those already set.
        const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback {};
        strcpy(loopback.ifr_name, "lo");
        ioctl(control, SIOCGIFFLAGS, &loopback);
        loopback.ifr_flags |= IFF_UP;
        ioctl(control, SIOCSIFFLAGS, &loopback);
        close(control);

        std::vector<int> held;
        auto hold = [&](int port) { held.push_back(HttpListener::listenOnPort(port)); };
        // With 10000 and 10001 taken, the first listener has to settle on 10002.
        hold(10000);
        hold(10001);
        HttpListener first([](const HttpListenerRequest&, HttpListenerResponse&) {});
        if (first.listen()) third = first.port();
        // The first listener still holds 10002, so these fill the rest and leave no port free from
        // 10000 to 10999.
        for (int port = 10003; port <= 10999; ++port) hold(port);
        HttpListener none([](const HttpListenerRequest&, HttpListenerResponse&) {});
        allTaken = !none.listen();

        // Port 20000 lies outside the filled range and can be had. A second listener asking for it
        // must fail rather than move to another port.
        HttpListener onFixedPort([](const HttpListenerRequest&, HttpListenerResponse&) {}, 20000);
        if (onFixedPort.listen()) fixed = onFixedPort.port();
        HttpListener onTakenPort([](const HttpListenerRequest&, HttpListenerResponse&) {}, 20000);
        fixedTaken = !onTakenPort.listen();
        for (const int fd : held) close(fd);
    });
    // Holding the whole range takes a thousand descriptors.
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    // The limit holds for the whole process, so setting it before the start covers the thread as
    // well.
    setrlimit(RLIMIT_NOFILE, &limit);
    thread->start();
    // Once the thread has ended its results can be read without a lock.
    thread->wait();
    delete thread;
    setrlimit(RLIMIT_NOFILE, &saved);
    LoggerFini();
    // Comes after the limit is restored and the logger closed, so a skipped test leaves nothing
    // behind for the next.
    if (!skipped.empty()) GTEST_SKIP() << skipped;

    EXPECT_EQ(third, 10002);
    EXPECT_TRUE(allTaken);
    EXPECT_EQ(fixed, 20000);
    EXPECT_TRUE(fixedTaken);
    const std::vector<std::string> tries = LinesContaining(ReadFile(sandbox.logFolder() + "/PortTest.log"), ": ");
    ASSERT_GE(tries.size(), 6u);
    const char* expected[] = {
        "Trying to start HTTP listener on port 10000", "Cannot bind socket: Address already in use",
        "Trying to start HTTP listener on port 10001", "Cannot bind socket: Address already in use",
        "Trying to start HTTP listener on port 10002",
    };
    // The first two lines date from before first.listen(), so the comparison starts at index 2.
    // From there each taken port gives a try and a bind error, and the free one a try.
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_NE(tries[2 + i].find(expected[i]), std::string::npos) << tries[2 + i];
    }
}
