#pragma once
// A loopback HTTPS server (https_peer.py) that stands for the product's outside servers, with a test CA that the
// programs under test are told to trust through the user's settings. It records every request it receives.

#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>

#include "Tests/Support/TestSupport.h"

namespace TestSupport {

class HttpsPeer {
public:
    // options are https_peer.py's (--answer PATH=STATUS:BODY, --silent PATH, --save DIR).
    explicit HttpsPeer(const std::vector<std::string>& options = {});
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The requests received so far, in order (method, path, query, headers, body or form and files).
    std::vector<QJsonObject> requests() const;
    // Waits until count requests have been received; false after timeout.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = 60s) const;

    // The test CA's certificate (PEM) and a folder private to this peer.
    static std::string CaFile();
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    std::string log_;
    Child child_;
    int port_ = 0;
};

// The header's value of a recorded request ("" when absent; names compared without case).
std::string Header(const QJsonObject& request, const std::string& name);

// A port on the loopback interface where nothing listens (bound, never listening, for the object's lifetime).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace TestSupport
