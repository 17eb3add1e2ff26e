// A guest program that exercises the renderer's EGL through the stream, eight connections at a time (one thread and
// one connection each, as a guest process's threads have): EGL objects are shared by id between connections, and
// nothing one connection does may crash another or reach a freed record.
//
//   EglGuest lifetime borrow      four connections make contexts (and pbuffers) of four others current, whose
//                                 owners then destroy them or close; the borrowers go on drawing and reading back
//   EglGuest lifetime exclusive   a context or surface current on one connection is refused to the seven others
//   EglGuest lifetime storm       eight connections take, use and destroy each other's objects at random
//   EglGuest edge                 the EGL edge cases on one connection, one line each: "<case>: <answers>"
//   EglGuest present R G B        a compositor that posts frames of one colour (0-255 each) without pause; prints
//                                 "ids <surface> <context>" first. "probe S C" on standard input tries to make
//                                 surface S and context C current ("probe <result>"), "quit" ends it.
//
// The lifetime cases print "ok" or "FAIL: ..." lines and exit with 0 when every check held.

#include <EGL/egl.h>
#include <poll.h>
#include <unistd.h>
#include <GLES2/gl2.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Constants.h"
#include "Tests/Opengl/Client/PgaClient.h"

namespace {

constexpr int kConnections = 8;

std::mutex gOutputLock;
std::atomic<int> gFailures {0};

void Fail(const char* format, int a = 0, int b = 0, int c = 0) {
    char text[256];
    snprintf(text, sizeof(text), format, a, b, c);
    std::lock_guard<std::mutex> lock(gOutputLock);
    printf("FAIL: %s\n", text);
    fflush(stdout);
    ++gFailures;
}

EGLDisplay Display() {
    const EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    eglInitialize(display, nullptr, nullptr);
    return display;
}

EGLSurface Pbuffer(EGLDisplay display, int size) {
    const EGLint attributes[] = {EGL_WIDTH, size, EGL_HEIGHT, size, EGL_NONE};
    return eglCreatePbufferSurface(display, nullptr, attributes);
}

EGLContext Context(EGLDisplay display) {
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    return eglCreateContext(display, nullptr, EGL_NO_CONTEXT, attributes);
}

// Clears to a colour of the seed and reads one pixel back: whether the current context really draws.
bool Draws(int seed) {
    const uint8_t red = static_cast<uint8_t>(17 * seed + 3);
    glClearColor(red / 255.0f, 0.5f, 0.25f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    uint8_t pixel[4] = {};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    return pixel[0] == red && pixel[1] == 128 && pixel[3] == 255;
}

// Buffer objects made, bound and filled: the GLES layer's records of the current context at work.
void UseBuffers(int rounds) {
    const float data[16] = {};
    for (int i = 0; i < rounds; ++i) {
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof(data), data, GL_STATIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        if (i % 2 == 0) glDeleteBuffers(1, &buffer);
    }
}

int Borrow() {
    struct Owned {
        EGLSurface surface = EGL_NO_SURFACE;
        EGLContext context = EGL_NO_CONTEXT;
    };
    Owned owned[4];
    std::barrier made(kConnections), borrowed(kConnections), released(kConnections);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            const EGLDisplay display = Display();
            owned[i] = {Pbuffer(display, 16), Context(display)};
            if (!eglMakeCurrent(display, owned[i].surface, owned[i].surface, owned[i].context) || !Draws(i))
                Fail("owner %d cannot draw", i);
            UseBuffers(8);
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            made.arrive_and_wait();
            borrowed.arrive_and_wait();
            // Owners 0 and 1 destroy what the borrowers hold; 2 and 3 just go away, which destroys it too.
            if (i < 2) {
                if (!eglDestroyContext(display, owned[i].context)) Fail("owner %d cannot destroy its context", i);
                if (!eglDestroySurface(display, owned[i].surface)) Fail("owner %d cannot destroy its surface", i);
                glGetError();  // a round trip: the destroys are done
            }
            PgaClient::Disconnect();
            released.arrive_and_wait();
        });
    }
    for (int j = 0; j < 4; ++j) {
        threads.emplace_back([&, j] {
            const EGLDisplay display = Display();
            made.arrive_and_wait();
            // Borrowers 0 and 1 draw into a pbuffer of their own, 2 and 3 into the owner's.
            const EGLSurface surface = j < 2 ? Pbuffer(display, 16) : owned[j].surface;
            if (!eglMakeCurrent(display, surface, surface, owned[j].context)) Fail("borrower %d cannot borrow", j);
            borrowed.arrive_and_wait();
            // While the owners destroy and close, and after: the borrowed context and surface stay usable.
            for (int round = 0; round < 40; ++round) {
                UseBuffers(4);
                if (!Draws(round + j)) Fail("borrower %d cannot draw in round %d", j, round);
            }
            released.arrive_and_wait();
            UseBuffers(4);
            if (!Draws(j)) Fail("borrower %d cannot draw after its lender went", j);
            if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT))
                Fail("borrower %d cannot release", j);
            // Released, the destroyed objects are gone: their ids are refused.
            if (eglMakeCurrent(display, surface, surface, owned[j].context))
                Fail("borrower %d made a destroyed context current again", j);
            PgaClient::Disconnect();
        });
    }
    for (std::thread& thread : threads) thread.join();
    return gFailures == 0;
}

int Exclusive() {
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    std::barrier current(kConnections), tried(kConnections);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        const EGLDisplay display = Display();
        surface = Pbuffer(display, 16);
        context = Context(display);
        if (!eglMakeCurrent(display, surface, surface, context)) Fail("the owner cannot make its context current");
        current.arrive_and_wait();
        tried.arrive_and_wait();
        // The owner's binding survived the seven attempts.
        if (eglGetCurrentContext() != context || !Draws(1)) Fail("the owner lost its context");
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
        eglDestroySurface(display, surface);
        PgaClient::Disconnect();
    });
    for (int i = 1; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            const EGLDisplay display = Display();
            const EGLSurface own = Pbuffer(display, 16);
            const EGLContext ownContext = Context(display);
            current.arrive_and_wait();
            if (eglMakeCurrent(display, own, own, context)) Fail("connection %d took a context current elsewhere", i);
            else if (const EGLint error = eglGetError(); error != EGL_BAD_ACCESS)
                Fail("connection %d: a context current elsewhere gives 0x%x", i, error);
            if (eglMakeCurrent(display, surface, surface, ownContext))
                Fail("connection %d took a surface current elsewhere", i);
            else if (const EGLint error = eglGetError(); error != EGL_BAD_ACCESS)
                Fail("connection %d: a surface current elsewhere gives 0x%x", i, error);
            if (eglGetCurrentContext() != EGL_NO_CONTEXT) Fail("connection %d has a context after refusals", i);
            // Its own objects still work.
            if (!eglMakeCurrent(display, own, own, ownContext) || !Draws(i)) Fail("connection %d cannot draw", i);
            tried.arrive_and_wait();
            PgaClient::Disconnect();
        });
    }
    for (std::thread& thread : threads) thread.join();
    return gFailures == 0;
}

int Storm() {
    // A pool of objects every connection takes from, destroys and refills: ids shared between connections, as a
    // stream replayed on several connections shares them.
    constexpr int kPool = 6;
    std::atomic<uintptr_t> surfaces[kPool], contexts[kPool];
    {
        const EGLDisplay display = Display();
        for (int i = 0; i < kPool; ++i) {
            surfaces[i] = reinterpret_cast<uintptr_t>(Pbuffer(display, 8 + i));
            contexts[i] = reinterpret_cast<uintptr_t>(Context(display));
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1234 + t);
            const EGLDisplay display = Display();
            for (int round = 0; round < 120; ++round) {
                const int pick = static_cast<int>(random() % kPool);
                const auto surface = reinterpret_cast<EGLSurface>(surfaces[pick].load());
                const auto context = reinterpret_cast<EGLContext>(contexts[random() % kPool].load());
                if (eglMakeCurrent(display, surface, surface, context)) {
                    UseBuffers(2);
                    if (!Draws(round)) Fail("connection %d cannot draw in round %d", t, round);
                } else {
                    // Taken elsewhere, or destroyed meanwhile (a dead id is refused before it reaches EGL).
                    const EGLint error = eglGetError();
                    if (error != EGL_BAD_ACCESS && error != EGL_BAD_CONTEXT && error != EGL_BAD_SURFACE &&
                        error != EGL_SUCCESS)
                        Fail("connection %d: eglMakeCurrent gives 0x%x", t, error);
                }
                switch (random() % 4) {
                    case 0:  // destroy a context of the pool, whoever has it, and put a new one in its place
                        eglDestroyContext(display, reinterpret_cast<EGLContext>(
                                                       contexts[pick].exchange(reinterpret_cast<uintptr_t>(Context(display)))));
                        break;
                    case 1:
                        eglDestroySurface(display, reinterpret_cast<EGLSurface>(surfaces[pick].exchange(
                                                       reinterpret_cast<uintptr_t>(Pbuffer(display, 8 + pick)))));
                        break;
                    case 2:
                        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
                        break;
                    default:
                        break;
                }
            }
            PgaClient::Disconnect();
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The renderer still serves a newcomer.
    const EGLDisplay display = Display();
    const EGLSurface surface = Pbuffer(display, 16);
    const EGLContext context = Context(display);
    if (!eglMakeCurrent(display, surface, surface, context) || !Draws(5)) Fail("a newcomer cannot draw after the storm");
    PgaClient::Disconnect();
    return gFailures == 0;
}

std::string Hex(EGLint value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(value));
    return text;
}

std::string Text(const char* text) { return text != nullptr ? std::string("\"") + text + "\"" : "null"; }

// Joins the answers of one case with blanks; each argument is evaluated in order (a braced list is sequenced).
std::string Answers(std::initializer_list<std::string> answers) {
    std::string joined;
    for (const std::string& answer : answers) joined += (joined.empty() ? "" : " ") + answer;
    return joined;
}

std::string Number(long value) { return std::to_string(value); }

int Edge() {
    const auto say = [](const char* name, const std::string& answers) { printf("%s: %s\n", name, answers.c_str()); };
    const EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0, minor = 0, value = 0;
    const auto initialize = [&] {
        major = minor = 0;
        const EGLBoolean done = eglInitialize(display, &major, &minor);
        return Number(done) + " " + Number(major) + "." + Number(minor);
    };
    say("eglInitialize twice", Answers({initialize(), initialize(), Hex(eglGetError())}));
    say("eglInitialize(EGL_NO_DISPLAY)",
        Answers({Number(eglInitialize(EGL_NO_DISPLAY, &major, &minor)), Hex(eglGetError()), Hex(eglGetError())}));
    say("eglQueryString", Answers({Text(eglQueryString(display, EGL_VENDOR)), Text(eglQueryString(display, EGL_VERSION)),
                                   Text(eglQueryString(display, EGL_EXTENSIONS)),
                                   Text(eglQueryString(display, EGL_CLIENT_APIS))}));
    eglQueryString(display, 0x1234);
    say("eglQueryString(0x1234)", Hex(eglGetError()));
    say("eglBindAPI(EGL_OPENGL_API)", Answers({Number(eglBindAPI(EGL_OPENGL_API)), Hex(eglQueryAPI())}));

    const EGLint none[] = {EGL_NONE};
    const EGLSurface empty = eglCreatePbufferSurface(display, nullptr, none);
    EGLint width = -1, height = -1;
    eglQuerySurface(display, empty, EGL_WIDTH, &width);
    eglQuerySurface(display, empty, EGL_HEIGHT, &height);
    say("pbuffer without a size", Answers({Number(empty != EGL_NO_SURFACE), Number(width) + "x" + Number(height)}));
    const EGLint negative[] = {EGL_WIDTH, -4, EGL_HEIGHT, 4, EGL_NONE};
    say("pbuffer of a negative size",
        Answers({Number(eglCreatePbufferSurface(display, nullptr, negative) != EGL_NO_SURFACE), Hex(eglGetError())}));
    const EGLBoolean aspect = eglQuerySurface(display, empty, EGL_PIXEL_ASPECT_RATIO, &value);
    const EGLint ratio = value;
    const EGLBoolean behaviour = eglQuerySurface(display, empty, EGL_SWAP_BEHAVIOR, &value);
    say("eglQuerySurface(EGL_PIXEL_ASPECT_RATIO, EGL_SWAP_BEHAVIOR)",
        Answers({Number(aspect), Number(ratio), Number(behaviour), Hex(value)}));
    say("eglSurfaceAttrib of an unknown attribute", Number(eglSurfaceAttrib(display, empty, 0x1234, 1)));

    say("eglGetCurrentSurface without a context",
        Answers({Number(eglGetCurrentSurface(EGL_DRAW) != EGL_NO_SURFACE), Hex(eglGetError())}));
    const EGLSurface surface = Pbuffer(display, 16), other = Pbuffer(display, 16);
    const EGLContext context = Context(display), second = Context(display);
    eglMakeCurrent(display, surface, surface, context);
    eglGetCurrentSurface(0x1234);
    say("eglGetCurrentSurface(0x1234)", Hex(eglGetError()));
    say("eglMakeCurrent with draw other than read",
        Answers({Number(eglMakeCurrent(display, surface, other, second)), Hex(eglGetError()),
                 Number(eglGetCurrentContext() == context)}));
    const EGLBoolean queried = eglQueryContext(display, context, EGL_CONTEXT_CLIENT_TYPE, &value);
    say("eglQueryContext(EGL_CONTEXT_CLIENT_TYPE)", Answers({Number(queried), Hex(value)}));
    say("eglDestroyContext of another context",
        Answers({Number(eglDestroyContext(display, second)), Number(eglGetCurrentContext() == context),
                 Number(eglGetCurrentSurface(EGL_DRAW) == surface), Number(Draws(3))}));
    say("eglMakeCurrent with a destroyed context", Number(eglMakeCurrent(display, other, other, second)));
    say("eglDestroyContext(EGL_NO_CONTEXT)",
        Answers({Number(eglDestroyContext(display, EGL_NO_CONTEXT)), Hex(eglGetError())}));
    say("eglDestroyContext of the current context",
        Answers({Number(eglDestroyContext(display, context)), Number(eglGetCurrentContext() == EGL_NO_CONTEXT),
                 Hex(eglGetError())}));
    say("eglGetProcAddress", Number(eglGetProcAddress("glClear") != nullptr));
    // Not answered: the renderer only says that it has none.
    say("eglCreatePixmapSurface", Number(eglCreatePixmapSurface(display, nullptr, 0, nullptr) != EGL_NO_SURFACE));
    say("eglGetError after a successful call", Answers({Number(eglDestroySurface(display, other)), Hex(eglGetError())}));
    fflush(stdout);
    PgaClient::Disconnect();
    return 1;
}

int Present(int red, int green, int blue) {
    const EGLDisplay display = Display();
    const EGLSurface surface = PgaClient::ctlCreateWindowSurface(display, nullptr, 64, 64);
    const EGLContext context = Context(display);
    if (!eglMakeCurrent(display, surface, surface, context)) return 1;
    printf("ids %u %u\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(surface)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
    fflush(stdout);
    std::string pending;
    for (;;) {
        glClearColor(red / 255.0f, green / 255.0f, blue / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        PgaClient::ctlPostFramebuffer();
        glFinish();
        if (!PgaClient::Connected()) return 1;
        pollfd input {0, POLLIN, 0};
        if (poll(&input, 1, 0) <= 0) continue;
        char chunk[256];
        const ssize_t got = read(0, chunk, sizeof(chunk));
        if (got <= 0) return 0;
        pending.append(chunk, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            unsigned otherSurface = 0, otherContext = 0;
            if (pending.rfind("quit", 0) == 0) return 0;
            if (sscanf(pending.c_str(), "probe %u %u", &otherSurface, &otherContext) != 2) continue;
            const auto probed = reinterpret_cast<EGLSurface>(static_cast<uintptr_t>(otherSurface));
            const EGLBoolean made = eglMakeCurrent(display, probed, probed,
                                                   reinterpret_cast<EGLContext>(static_cast<uintptr_t>(otherContext)));
            eglMakeCurrent(display, surface, surface, context);
            printf("probe %d\n", made);
            fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    int ok = -1;
    if (argc == 3 && strcmp(argv[1], "lifetime") == 0) {
        if (strcmp(argv[2], "borrow") == 0) ok = Borrow();
        if (strcmp(argv[2], "exclusive") == 0) ok = Exclusive();
        if (strcmp(argv[2], "storm") == 0) ok = Storm();
    }
    if (argc == 2 && strcmp(argv[1], "edge") == 0) return Edge() ? 0 : 1;
    if (argc == 5 && strcmp(argv[1], "present") == 0) return Present(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    if (ok < 0) {
        fprintf(stderr, "usage: EglGuest lifetime borrow|exclusive|storm | EglGuest edge | EglGuest present R G B\n");
        return 2;
    }
    if (ok) printf("ok\n");
    return ok ? 0 : 1;
}
