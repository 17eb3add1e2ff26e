/* The test guest's agent (GuestNet.h, GuestBus.h): HTTP on TCP 9999 as the front-end and the menu-bar agent call it,
   and calls to the host's command ports at 10.0.2.2.

   Each request gets one answer and the connection is closed after it. Every request is logged as
   "Agent request <method> <target>" (and "Agent request body <text>" when it has one), control characters shown
   as '?'. The answers: /ping "pong" (qor.ping=empty answers an empty body, qor.ping=404 a 404, qor.ping=none closes
   the connection unanswered), every other path "ok", unless a 'ctrl' command set another answer for the path.
   /setwindowsfrontendaddr and /setwindowsagentaddr with arg=<address>:<port> teach the agent where the host's
   front-end and agent listen ("Agent learned <frontend|agent> address <address>:<port>"). */
#include "Tests/Guest/GuestBus.h"
#include "Tests/Guest/GuestNet.h"

/* Requests come in through TCP callbacks, which gather bytes in a session until header and body
   are complete, then log and answer them from a table of answers set per path. Work for the other
   direction comes through a single mailbox: the posting thread fills it, wakes the network thread
   and sleeps until the work is marked done, while the poll function picks it up and either changes
   the answer table or opens one outbound connection. Sessions, answers and the call need no locks
   because one thread owns them; only the mailbox is handed across threads, by release stores and
   acquire loads. */
#define AGENT_PORT 9999
#define AGENT_SESSIONS 16
#define AGENT_REQUEST_MAX 8192
#define AGENT_ANSWERS 8
#define AGENT_PATH_MAX 128
#define AGENT_BODY_MAX 512
#define AGENT_REPLY_MAX 8192

typedef struct AGENT_ANSWER {
    char path[AGENT_PATH_MAX];
    uint32_t status; /* 0: no answer */
    char body[AGENT_BODY_MAX];
    uint32_t bodyLength;
} AGENT_ANSWER;

typedef struct AGENT_SESSION {
    int used;
    /* Set once the request has been answered or its connection closed, so that later data and the
       peer's close do nothing more. */
    int answered;
    uint32_t length;
    char request[AGENT_REQUEST_MAX];
} AGENT_SESSION;

/* Everything below is the network thread's, except the mailbox. */
static AGENT_ANSWER Answers[AGENT_ANSWERS];
static uint32_t AnswerCount;
static AGENT_SESSION Sessions[AGENT_SESSIONS];
/* Port 0 means that no front-end address has been learned yet, and a call that relies on it is
   then refused. */
static uint32_t FrontendAddress, FrontendPort;
static uint32_t AgentAddress, AgentPort;

/* The outbound call in progress. */
static struct {
    int active;
    char path[AGENT_PATH_MAX];
    /* Points into the mailbox payload instead of a copy, so the mailbox must keep its contents
       until the call has ended. */
    const char* body;
    uint32_t bodyLength;
    uint32_t address;
    uint32_t port;
    char reply[AGENT_REPLY_MAX];
    uint32_t length;
} Call;

/* Requests of the command thread, carried out on the network thread. */
enum { MAILBOX_CALL = 1, MAILBOX_ANSWER = 2 };
/* One request at a time. The poster writes the plain fields first and publishes them with
   requested; the network thread hands them back with done. */
static struct {
    int kind;
    uint32_t number;
    /* The extra byte holds the NUL that is added on posting, so strlen stops inside the array even
       when the payload has none. */
    char payload[GUEST_BUS_PAYLOAD_MAX + 1];
    uint32_t length;
    KERNEL_THREAD* waiter;
    int requested;
    /* Keeps a call that is still in progress from being started again by the next poll, since
       requested stays 1 until the poster wakes. */
    int taken;
    int done;
} Mailbox;

static void Format(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
static void Format(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    GuestFormat(buffer, size, format, args);
    va_end(args);
}

/* Text for the log: control characters become '?', and it is cut to fit. */
static void Printable(char* out, size_t size, const char* text, uint32_t length) {
    size_t n = 0;
    for (uint32_t i = 0; i < length && n + 1 < size; ++i) {
        /* Taken as unsigned, so bytes from 0x80 up are not seen as negative and pass through
           unchanged. */
        const unsigned char c = (unsigned char)text[i];
        out[n++] = c < 0x20 || c == 0x7f ? '?' : (char)c;
    }
    out[n] = '\0';
}

static int Lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

/* Searches a counted range, since request and reply buffers carry no NUL. A range shorter than the
   text sought gives NULL. */
static const char* Find(const char* text, uint32_t length, const char* what) {
    const uint32_t n = (uint32_t)strlen(what);
    for (uint32_t i = 0; i + n <= length; ++i) {
        if (memcmp(text + i, what, n) == 0) return text + i;
    }
    return NULL;
}

/* The value of a header field (name in lower case) as a decimal number; 0 when absent. */
static uint32_t HeaderNumber(const char* header, uint32_t length, const char* name) {
    const uint32_t n = (uint32_t)strlen(name);
    /* The bound keeps the colon after the name inside the header as well. */
    for (uint32_t i = 0; i + n + 1 < length; ++i) {
        /* A name counts only at the start of a line, so the same text inside another field's value
           or name is not taken for it. */
        if (i != 0 && header[i - 1] != '\n') continue;
        uint32_t k = 0;
        while (k < n && Lower(header[i + k]) == name[k]) ++k;
        if (k != n || header[i + n] != ':') continue;
        uint32_t value = 0;
        for (uint32_t j = i + n + 1; j < length && (header[j] == ' ' || (header[j] >= '0' && header[j] <= '9')); ++j) {
            /* Digits stop counting once the value reaches 100000000, so it stays below 1000000000
               and cannot wrap. A huge length therefore still looks huge and is refused by the
               caller. */
            if (header[j] != ' ' && value < 100000000) value = value * 10 + (uint32_t)(header[j] - '0');
        }
        return value;
    }
    return 0;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "a.b.c.d:port" (possibly percent-encoded) from the query parameter arg. */
static int ParseAddress(const char* query, uint32_t length, uint32_t* address, uint32_t* port) {
    const char* value = NULL;
    for (uint32_t i = 0; i + 4 <= length; ++i) {
        /* The parameter must start the query or follow '&'. The search goes on after a match, so
           the last arg wins. */
        if ((i == 0 || query[i - 1] == '&') && memcmp(query + i, "arg=", 4) == 0) value = query + i + 4;
    }
    if (value == NULL) return 0;
    char text[64];
    uint32_t n = 0;
    for (const char* p = value; p < query + length && *p != '&' && n + 1 < sizeof(text); ++p) {
        /* An escape is decoded only when both digits lie inside the query; otherwise the '%' is
           kept and makes the parse below fail. "%3A" gives 3 * 16 + 10 = 58, the colon. */
        if (*p == '%' && p + 2 < query + length && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
            text[n++] = (char)(HexDigit(p[1]) * 16 + HexDigit(p[2]));
            p += 2;
        } else {
            text[n++] = *p;
        }
    }
    text[n] = '\0';
    uint32_t parts[5] = {0};
    uint32_t part = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            parts[part] = parts[part] * 10 + (uint32_t)(*p - '0');
            /* Checked after each digit, so the next multiplication by ten cannot overflow. */
            if (parts[part] > 65535) return 0;
        } else if ((*p == '.' && part < 3) || (*p == ':' && part == 3)) {
            ++part;
        } else {
            return 0;
        }
    }
    if (part != 4 || parts[0] > 255 || parts[1] > 255 || parts[2] > 255 || parts[3] > 255) return 0;
    *address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
    *port = parts[4];
    return 1;
}

static const char* Reason(uint32_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 413: return "Content Too Large";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

/* Ends the exchange: the header announces the exact body length, then header and body are sent and
   the connection is closed. Callers must mark the session answered themselves. */
static void Answer(TCP_CONNECTION* connection, uint32_t status, const char* body, uint32_t length) {
    char header[256];
    Format(header, sizeof(header),
           "HTTP/1.1 %u %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %u\r\n"
           "Connection: close\r\n\r\n",
           status, Reason(status), length);
    TcpSend(connection, header, (uint32_t)strlen(header));
    TcpSend(connection, body, length);
    TcpClose(connection);
}

/* Compares lengths first, because the path from a request is not NUL-terminated and a mere prefix
   must not match. */
static const AGENT_ANSWER* FindAnswer(const char* path, uint32_t length) {
    for (uint32_t i = 0; i < AnswerCount; ++i) {
        if (strlen(Answers[i].path) == length && memcmp(Answers[i].path, path, length) == 0) return &Answers[i];
    }
    return NULL;
}

/* Replaces the answer of a known path, which works even when the table is full; a new path takes
   the next free entry. Entries are never removed. */
static void SetAnswer(const char* path, uint32_t status, const char* body, uint32_t bodyLength) {
    const uint32_t pathLength = (uint32_t)strlen(path);
    /* The path needs one byte left for its NUL, while the body is stored with its length and may
       fill its array. */
    if (pathLength >= AGENT_PATH_MAX || bodyLength > AGENT_BODY_MAX) {
        GuestPrint("Agent answer for %s is too large", path);
        return;
    }
    AGENT_ANSWER* answer = (AGENT_ANSWER*)FindAnswer(path, pathLength);
    if (answer == NULL) {
        if (AnswerCount == AGENT_ANSWERS) {
            GuestPrint("Too many agent answers");
            return;
        }
        answer = &Answers[AnswerCount++];
    }
    memcpy(answer->path, path, pathLength + 1);
    answer->status = status;
    memcpy(answer->body, body, bodyLength);
    answer->bodyLength = bodyLength;
}

/* One whole request: logged, answered and closed. */
static void Serve(TCP_CONNECTION* connection, AGENT_SESSION* session, uint32_t headerLength, uint32_t bodyLength) {
    session->answered = 1;
    const char* request = session->request;
    const char* space = Find(request, headerLength, " ");
    const char* target = space != NULL ? space + 1 : request;
    /* The target ends at the second space: in "GET /ping?a=1 HTTP/1.1" it is "/ping?a=1", with
       path length 5 and query "a=1". A request line without both spaces gets a 400. */
    const char* end = Find(target, headerLength - (uint32_t)(target - request), " ");
    if (space == NULL || end == NULL) {
        GuestPrint("Agent request malformed");
        Answer(connection, 400, "", 0);
        return;
    }
    char method[16], shown[400];
    Printable(method, sizeof(method), request, (uint32_t)(space - request));
    Printable(shown, sizeof(shown), target, (uint32_t)(end - target));
    GuestPrint("Agent request %s %s", method, shown);
    if (bodyLength != 0) {
        /* The buffer is used again here, which is fine because the target has already been
           printed. */
        Printable(shown, sizeof(shown), request + headerLength, bodyLength);
        GuestPrint("Agent request body %s", shown);
    }

    const uint32_t targetLength = (uint32_t)(end - target);
    const char* question = Find(target, targetLength, "?");
    const uint32_t pathLength = question != NULL ? (uint32_t)(question - target) : targetLength;
    /* Without a question mark the query is empty and starts at the end of the target, so the
       length below becomes 0. */
    const char* query = question != NULL ? question + 1 : end;
    const uint32_t queryLength = (uint32_t)(end - query);
    const int frontend = pathLength == 23 && memcmp(target, "/setwindowsfrontendaddr", 23) == 0;
    const int agent = pathLength == 20 && memcmp(target, "/setwindowsagentaddr", 20) == 0;
    /* An address that does not parse leaves the learned one as it was. Either way the request goes
       on to the normal answer lookup. */
    if (frontend || agent) {
        uint32_t address = 0, port = 0;
        if (ParseAddress(query, queryLength, &address, &port)) {
            *(frontend ? &FrontendAddress : &AgentAddress) = address;
            *(frontend ? &FrontendPort : &AgentPort) = port;
            GuestPrint("Agent learned %s address %u.%u.%u.%u:%u", frontend ? "frontend" : "agent", address >> 24,
                       (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff, port);
        }
    }
    const AGENT_ANSWER* answer = FindAnswer(target, pathLength);
    if (answer == NULL) {
        Answer(connection, 200, "ok", 2);
    } else if (answer->status == 0) {
        TcpClose(connection);
    } else {
        Answer(connection, answer->status, answer->body, answer->bodyLength);
    }
}

/* The returned session is what the other callbacks get as user. The old request bytes can stay,
   since only the first length bytes are read. */
static void* SessionAccept(TCP_CONNECTION* connection) {
    (void)connection;
    for (int i = 0; i < AGENT_SESSIONS; ++i) {
        if (!Sessions[i].used) {
            Sessions[i].used = 1;
            Sessions[i].answered = 0;
            Sessions[i].length = 0;
            return &Sessions[i];
        }
    }
    return NULL;
}

/* Data may arrive in pieces of any size, so each call appends and looks again from the start; this
   also finds a blank line split between two pieces. */
static void SessionReceived(TCP_CONNECTION* connection, void* user, const uint8_t* data, uint32_t length) {
    AGENT_SESSION* session = user;
    if (session->answered) return;
    /* Compared with the room left, not by adding the lengths, so a large length cannot wrap past
       the check. */
    if (length > AGENT_REQUEST_MAX - session->length) {
        session->answered = 1;
        GuestPrint("Agent request too large");
        Answer(connection, 413, "", 0);
        return;
    }
    memcpy(session->request + session->length, data, length);
    session->length += length;
    const char* end = Find(session->request, session->length, "\r\n\r\n");
    if (end == NULL) return;
    /* The 4 covers the blank line's "\r\n\r\n", so the body starts at this offset. With a header
       of 100 bytes and a content-length of 20, serving waits for 120 bytes; anything beyond them
       is ignored. */
    const uint32_t headerLength = (uint32_t)(end - session->request) + 4;
    const uint32_t bodyLength = HeaderNumber(session->request, headerLength, "content-length");
    /* Refused at once, because such a body could never fit in the buffer and the request would
       never become complete. */
    if (bodyLength > AGENT_REQUEST_MAX - headerLength) {
        session->answered = 1;
        GuestPrint("Agent request too large");
        Answer(connection, 413, "", 0);
    } else if (session->length - headerLength >= bodyLength) {
        Serve(connection, session, headerLength, bodyLength);
    }
}

static void SessionPeerClosed(TCP_CONNECTION* connection, void* user) {
    AGENT_SESSION* session = user;
    /* An answered session has already had its connection closed, so only a peer that leaves before
       a whole request is closed here, without an answer. */
    if (!session->answered) TcpClose(connection);
    session->answered = 1;
}

static void SessionClosed(TCP_CONNECTION* connection, void* user, int reset) {
    (void)connection;
    (void)reset;
    AGENT_SESSION* session = user;
    /* The user is NULL when no session was free at accept. */
    if (session != NULL) session->used = 0;
}

static const TCP_HANDLER SessionHandler = {SessionAccept, NULL, SessionReceived, SessionPeerClosed, SessionClosed};

static void MailboxDone(void) {
    /* Read before done is set, because from then on the poster may return and fill the mailbox for
       its next request. */
    KERNEL_THREAD* waiter = Mailbox.waiter;
    __atomic_store_n(&Mailbox.done, 1, __ATOMIC_RELEASE);
    Host->ScheduleWakeup(waiter, 1);
}

static void CallOpened(TCP_CONNECTION* connection, void* user) {
    (void)user;
    char header[512];
    Format(header, sizeof(header),
           "POST %s HTTP/1.1\r\nHost: %u.%u.%u.%u:%u\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: %u\r\nConnection: close\r\n\r\n",
           Call.path, Call.address >> 24, (Call.address >> 16) & 0xff, (Call.address >> 8) & 0xff,
           Call.address & 0xff, Call.port, Call.bodyLength);
    TcpSend(connection, header, (uint32_t)strlen(header));
    TcpSend(connection, Call.body, Call.bodyLength);
}

static void CallReceived(TCP_CONNECTION* connection, void* user, const uint8_t* data, uint32_t length) {
    (void)connection;
    (void)user;
    /* A reply beyond the buffer is cut; once it is full, further data is dropped with a length of
       0. */
    if (length > AGENT_REPLY_MAX - Call.length) length = AGENT_REPLY_MAX - Call.length;
    memcpy(Call.reply + Call.length, data, length);
    Call.length += length;
}

static void CallPeerClosed(TCP_CONNECTION* connection, void* user) {
    (void)user;
    TcpClose(connection);
}

/* The reply is judged only here, since the request asks for the connection to be closed after it.
   A reset matters only for the failure line: a reply with a status and a complete header still
   counts as answered. */
static void CallClosed(TCP_CONNECTION* connection, void* user, int reset) {
    (void)connection;
    (void)user;
    const char* end = Find(Call.reply, Call.length, "\r\n\r\n");
    uint32_t status = 0;
    if (Call.length > 9 && memcmp(Call.reply, "HTTP/1.", 7) == 0) {
        /* In "HTTP/1.1 200 OK" the status starts at index 9, and at most the three digits up to
           index 11 are read. */
        for (uint32_t i = 9; i < Call.length && Call.reply[i] >= '0' && Call.reply[i] <= '9' && i < 12; ++i) {
            status = status * 10 + (uint32_t)(Call.reply[i] - '0');
        }
    }
    if (end == NULL || status == 0) {
        GuestPrint("Agent call %s failed%s", Call.path, reset ? " (reset)" : "");
    } else {
        char body[400];
        const char* start = end + 4;
        Printable(body, sizeof(body), start, (uint32_t)(Call.reply + Call.length - start));
        GuestPrint("Agent call %s answered %u: %s", Call.path, status, body);
    }
    Call.active = 0;
    /* Comes last, because it lets the poster reuse the payload that the call's body points into. */
    MailboxDone();
}

static const TCP_HANDLER CallHandler = {NULL, CallOpened, CallReceived, CallPeerClosed, CallClosed};

/* The payload's path (up to its NUL) and the text after it. */
static int SplitPayload(const char** body, uint32_t* bodyLength) {
    const uint32_t pathLength = (uint32_t)strlen(Mailbox.payload);
    /* A length equal to the whole payload means strlen stopped at the added NUL, so the separator
       is absent. For "/ping", NUL, "hi" the length is 8 and the path 5, so the body starts at 6
       and has 2 bytes. */
    if (pathLength == Mailbox.length || pathLength >= AGENT_PATH_MAX) return 0;
    *body = Mailbox.payload + pathLength + 1;
    *bodyLength = Mailbox.length - pathLength - 1;
    return 1;
}

/* Takes a posted request at most once. Each path that ends the request here must call MailboxDone,
   or the poster sleeps forever; a call that gets its connection leaves that to CallClosed. */
void AgentPoll(void) {
    if (!__atomic_load_n(&Mailbox.requested, __ATOMIC_ACQUIRE) || Mailbox.taken) return;
    Mailbox.taken = 1;
    const char* body = NULL;
    uint32_t bodyLength = 0;
    if (!SplitPayload(&body, &bodyLength)) {
        GuestPrint("Agent request from the bus is malformed");
        MailboxDone();
        return;
    }
    if (Mailbox.kind == MAILBOX_ANSWER) {
        SetAnswer(Mailbox.payload, Mailbox.number, body, bodyLength);
        MailboxDone();
        return;
    }
    memcpy(Call.path, Mailbox.payload, strlen(Mailbox.payload) + 1);
    Call.body = body;
    Call.bodyLength = bodyLength;
    /* A nonzero number is a port on the host; 0 selects the front-end address learned from a
       request. */
    Call.address = Mailbox.number != 0 ? GUEST_NET_HOST : FrontendAddress;
    Call.port = Mailbox.number != 0 ? Mailbox.number : FrontendPort;
    Call.length = 0;
    if (Call.port == 0 || Call.port > 65535) {
        GuestPrint("Agent call %s: no front-end address announced", Call.path);
        MailboxDone();
        return;
    }
    Call.active = 1;
    if (TcpConnect(Call.address, (uint16_t)Call.port, &CallHandler, &Call) == NULL) {
        Call.active = 0;
        GuestPrint("Agent call %s failed (no connection slot)", Call.path);
        MailboxDone();
    }
}

/* Blocks the calling thread until the network thread has finished, so the caller's next command
   starts only after this one. A payload that is too long is cut. */
static void Post(int kind, uint32_t number, const char* payload, uint32_t length) {
    if (length > GUEST_BUS_PAYLOAD_MAX) length = GUEST_BUS_PAYLOAD_MAX;
    Mailbox.kind = kind;
    Mailbox.number = number;
    memcpy(Mailbox.payload, payload, length);
    Mailbox.payload[length] = '\0';
    Mailbox.length = length;
    Mailbox.waiter = Host->KernelThreadGetSelf();
    Mailbox.taken = 0;
    Mailbox.done = 0;
    /* The release store makes all the fields above visible to the poll that sees it, so it must
       follow them, and the wakeup must follow it. */
    __atomic_store_n(&Mailbox.requested, 1, __ATOMIC_RELEASE);
    NetWakeup();
    for (;;) {
        /* The state is set before done is checked, so a wakeup that comes between the check and
           the sleep is not lost. */
        Host->ScheduleSetState(1);
        if (__atomic_load_n(&Mailbox.done, __ATOMIC_ACQUIRE)) break;
        Host->ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
    }
    Host->ScheduleSetState(0);
    /* Must be cleared before the next post resets taken, or a poll could take the old request a
       second time. */
    __atomic_store_n(&Mailbox.requested, 0, __ATOMIC_RELEASE);
}

void AgentCall(uint16_t port, const char* payload, uint32_t length) { Post(MAILBOX_CALL, port, payload, length); }

/* The status travels as the mailbox number; 0 makes the agent close matching requests unanswered. */
void AgentSetAnswer(const char* payload, uint32_t length, uint32_t status) {
    Post(MAILBOX_ANSWER, status, payload, length);
}

/* The ping answer is an ordinary table entry, so a later command can replace it, and it leaves
   seven entries for other paths. It is set before listening starts, so the first request already
   finds it. */
void AgentStart(void) {
    char ping[16] = "";
    GuestOption("qor.ping", ping, sizeof(ping));
    if (strcmp(ping, "empty") == 0) {
        SetAnswer("/ping", 200, "", 0);
    } else if (strcmp(ping, "404") == 0) {
        SetAnswer("/ping", 404, "Not Found", 9);
    } else if (strcmp(ping, "none") == 0) {
        SetAnswer("/ping", 0, "", 0);
    } else {
        SetAnswer("/ping", 200, "pong", 4);
    }
    TcpListen(AGENT_PORT, &SessionHandler);
}
