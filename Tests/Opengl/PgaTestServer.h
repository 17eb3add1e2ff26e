#pragma once
// A renderer server for the client tests and the benchmarks: listens on the renderer socket of the current
// rendezvous root and serves every connection on a thread of its own with the packet loop and whichever backend the
// program links (the recording one, or the GLES layer), as the renderer's server thread does.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Opengl/Common/PgaSocket.h"

class PgaTestServer {
public:
    PgaTestServer();
    // Ends the server; the clients must have disconnected.
    ~PgaTestServer();
    PgaTestServer(const PgaTestServer&) = delete;
    PgaTestServer& operator=(const PgaTestServer&) = delete;

    bool Listening() const { return listening_; }
    int Connections() const { return connections_.load(); }

private:
    void Accept();

    PgaSocket listener_;
    bool listening_ = false;
    std::atomic<bool> stopping_ {false};
    std::atomic<int> connections_ {0};
    std::mutex lock_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};
