/*
 * Accepts renderer connections on one thread and serves each on a thread of its own, which also
 * destroys and frees its socket. Teardown stops and joins the acceptor before it joins the serving
 * threads, so threads_ can no longer grow while it is walked.
 */
#include "Tests/Opengl/PgaTestServer.h"

#include <sys/socket.h>

#include "Opengl/Host/PgaRendererConnection.h"

PgaTestServer::PgaTestServer() {
    PgaSocketLibInit(PGA_TRANSPORT_UNIX);
    listening_ = PgaSocketInitServer(&listener_) == 0;
    if (listening_) acceptor_ = std::thread([this] { Accept(); });
}

PgaTestServer::~PgaTestServer() {
    // Set before the shutdown, so that the woken acceptor finds its loop condition false.
    stopping_ = true;
    if (listening_) {
        shutdown(listener_.fd, SHUT_RDWR);  // wakes the acceptor
        acceptor_.join();
    }
    PgaSocketDestroy(&listener_);
    std::lock_guard<std::mutex> lock(lock_);
    for (std::thread& thread : threads_) thread.join();
}

void PgaTestServer::Accept() {
    while (!stopping_) {
        PgaSocket* connection = PgaSocketAccept(&listener_);
        if (connection == nullptr) continue;
        ++connections_;
        std::lock_guard<std::mutex> lock(lock_);
        threads_.emplace_back([connection] {
            PgaRendererServeConnection(connection);
            PgaSocketDestroy(connection);
            delete connection;
        });
    }
}
