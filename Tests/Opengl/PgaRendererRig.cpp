#include "Tests/Opengl/PgaRendererRig.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <mutex>

#include "Opengl/Host/PgaServer.h"
#include "Tests/Support/TestSupport.h"

namespace {

TestSupport::Sandbox* gSandbox = nullptr;
bool gListening = false;

void StartServer(int width, int height) {
    // Mesa would keep the shaders it compiles under the user's real home folder; set before any thread reads the
    // environment.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // llvmpipe rasterises on the calling thread: no threads of its own beside the renderer's (which the thread
    // sanitizer cannot see into), and less load on a busy machine.
    setenv("LP_NUM_THREADS", "0", 0);
    gSandbox = new TestSupport::Sandbox;  // for the program's life: the server never stops; its folder goes at exit
    static PgaServerReadyEvent ready;
    qn_event_init(&ready.event);
    qn_event_lock(&ready.event);
    PgaServerInit(0, 0, 0, width, height, &ready);
    while (!ready.signalled) qn_event_wait(&ready.event);
    qn_event_unlock(&ready.event);
    gListening = ready.status == 0;
    // The renderer threads of the last guest programs may still be cleaning up when the tests are done; Mesa's own
    // exit handlers (registered before this one, so run after it) must not pull the desktop OpenGL from under them.
    atexit([] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (PgaServerActiveConnections() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

}  // namespace

namespace PgaRendererRig {

bool Start(int width, int height) {
    static std::once_flag once;
    std::call_once(once, StartServer, width, height);
    return gListening;
}

const std::string& Root() { return gSandbox->root(); }

}  // namespace PgaRendererRig
