/*
 * Runs a Python HTTPS server as a child and learns what it was asked from a log with one JSON
 * object per line. CaFile makes the key and certificates once per program; each peer gets them
 * with a fresh log and reports its port as its first line of output. ClosedPort supplies a
 * loopback port that refuses connections.
 */
#include "HttpsPeer.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <QJsonDocument>

namespace TestSupport {

namespace {

std::string MakeFolder(const char* name) {
    std::string pattern = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/" + name + "-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}

}  // namespace

std::string HttpsPeer::CaFile() {
    // One CA per test program: making RSA keys is the slow part. It goes when the program exits.
    static const std::string folder = [] {
        const std::string made = MakeFolder("qor-test-ca");
        // Registered before the script runs, so the folder is covered even if making the CA fails.
        RemoveAtExit(made);
        const RunResult result = RunProgram({QOR_PYTHON, SupportFile("https_peer.py"), "make_ca", made});
        if (result.status != 0) throw std::runtime_error("cannot make the test CA: " + result.err);
        return made;
    }();
    return folder + "/ca.pem";
}

HttpsPeer::HttpsPeer(const std::vector<std::string>& options) {
    const std::string ca = CaFile();
    const std::string caFolder = ca.substr(0, ca.rfind('/'));
    folder_ = MakeFolder("qor-https-peer");
    log_ = folder_ + "/requests.jsonl";
    // The log exists before the first request, so it can be read at once.
    WriteFile(log_, "");
    std::vector<std::string> argv = {QOR_PYTHON, SupportFile("https_peer.py"), caFolder + "/cert.pem",
                                     caFolder + "/key.pem", log_};
    argv.insert(argv.end(), options.begin(), options.end());
    SpawnOptions spawn;
    spawn.captureStderr = false;
    child_ = Spawn(argv, spawn);
    std::string seen;
    if (!WaitForOutput(child_.stdoutFd, &seen, "\n", 60s)) throw std::runtime_error("the HTTPS peer did not start");
    // stoi stops at the line feed: "40123\n" gives 40123.
    port_ = std::stoi(seen);
}

HttpsPeer::~HttpsPeer() {
    // The child writes its log in the folder, so it ends first.
    Dispose(child_);
    RemoveTree(folder_);
}

std::vector<QJsonObject> HttpsPeer::requests() const {
    std::vector<QJsonObject> requests;
    for (const std::string& line : SplitLines(ReadFile(log_))) {
        // A line without its end may be half written and is not parsed yet.
        if (line.empty() || line.find("<no line end>") != std::string::npos) continue;
        requests.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    return requests;
}

bool HttpsPeer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return WaitForFileTextCount(log_, "\n", count, timeout);
}

// Names match in any case and the first match wins. A missing header and an empty one both give
// "".
std::string Header(const QJsonObject& request, const std::string& name) {
    for (const auto& pair : request["headers"].toArray()) {
        const std::string key = pair.toArray()[0].toString().toStdString();
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return pair.toArray()[1].toString().toStdString();
    }
    return "";
}

// Bound but never listening, the socket holds the port while connections to it are refused. The
// port is left at 0, so the kernel picks a free one, which getsockname then tells.
ClosedPort::ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

}  // namespace TestSupport
