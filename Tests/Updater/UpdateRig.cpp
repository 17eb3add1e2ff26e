/*
 * Makes real keys, trees, payloads and an HTTPS server for the update tests by running openssl and
 * Python, so that the updater is judged against outside tools. The keys are made on the first call
 * of TestKeys and shared from then on; trees, payload signatures and the server all draw on them.
 * A tool that fails raises an exception, so a test does not go on with half-made material. The
 * server is a child process: its first output line is its port, later output is gathered as a log
 * of requests, and commands go to its standard input.
 */
#include "Tests/Updater/UpdateRig.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace UpdateRig {

namespace {

void Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = RunProgram(argv);
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

// The order follows what each step reads: the CA signs the server's request, and the public halves
// are taken from private keys already written. All keys are unencrypted, so openssl does not stop
// to ask for a passphrase.
Keys MakeKeys() {
    Keys keys;
    char pattern[] = "/tmp/qor-update-keys-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    keys.folder = pattern;
    // Registered before the openssl steps, any of which can throw.
    RemoveAtExit(keys.folder);
    const std::string& f = keys.folder;
    keys.caCert = f + "/ca.pem";
    keys.serverCert = f + "/server.pem";
    keys.serverKey = f + "/server.key";
    keys.updateKey = f + "/update.key";
    keys.updateKeys = f + "/UpdateKeys.pem";
    keys.otherKey = f + "/other.key";
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", "/CN=Orvanta Test CA", "-keyout", f + "/ca.key", "-out", keys.caCert});
    WriteFile(f + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", keys.serverKey, "-out", f + "/server.csr"});
    Openssl({"x509", "-req", "-in", f + "/server.csr", "-CA", keys.caCert, "-CAkey", f + "/ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", f + "/server.ext", "-out", keys.serverCert});
    // Both keys are of the same kind; what sets otherKey apart is that its public half is not
    // written to updateKeys.
    for (const std::string& key : {keys.updateKey, keys.otherKey}) {
        Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
    }
    Openssl({"pkey", "-in", keys.updateKey, "-pubout", "-out", f + "/update.pub"});
    // A key of the file that is not the signer's comes first: any key of the file may have signed.
    Openssl({"pkey", "-in", f + "/ca.key", "-pubout", "-out", f + "/ca.pub"});
    // The line of plain text in front means that a reader of this file has to skip what lies
    // outside the PEM blocks.
    WriteFile(keys.updateKeys, "Keys that sign updates\n" + ReadFile(f + "/ca.pub") + ReadFile(f + "/update.pub"));
    return keys;
}

}  // namespace

const Keys& TestKeys() {
    static const Keys keys = MakeKeys();
    return keys;
}

void Sign(const std::string& file, const std::string& key, const std::string& signature) {
    Openssl({"dgst", "-sha256", "-sign", key, "-out", signature.empty() ? file + ".sig" : signature, file});
}

std::string Sha1(const std::string& file) {
    const RunResult result = RunProgram({"/usr/bin/openssl", "dgst", "-sha1", "-r", file});
    if (result.status != 0) throw std::runtime_error("openssl dgst failed: " + result.err);
    // With -r the digest comes first on the line, and a SHA-1 is 40 hexadecimal digits.
    return result.out.substr(0, 40);
}

// The folder must not hold such a tree already: creating the link throws when its name is taken.
void MakeTree(const std::string& folder, const std::string& version, const std::string& marker) {
    std::filesystem::create_directories(folder + "/Runtime");
    std::filesystem::create_directories(folder + "/Config");
    WritePlist(folder + "/Info.plist", "{'CFBundleVersion': " + PythonLiteral(version) +
                                           ", 'CFBundleIdentifier': 'com.Tervalonix.Orvanta'}");
    WriteFile(folder + "/Config/UpdateKeys.pem", ReadFile(TestKeys().updateKeys));
    // $* expands when the script runs, while version and marker are fixed here. The marker stands
    // in single quotes, so it must not contain one; a relative one lands in the script's working
    // directory.
    WriteFile(folder + "/Runtime/Qor-Frontend",
              "#!/bin/sh\necho \"" + version + " $*\" > '" + marker + "'\n", 0755);
    std::filesystem::create_symlink("Qor-Frontend", folder + "/Runtime/frontend-link");
}

void MakePayload(const std::string& folder, const std::string& tar) {
    const RunResult result = RunPython("import sys, tarfile\n"
                                       "with tarfile.open(sys.argv[2], 'w') as t:\n"
                                       "    t.add(sys.argv[1], arcname='tervalonix-orvanta')\n",
                                       {folder, tar});
    if (result.status != 0) throw std::runtime_error("tarfile failed: " + result.err);
    Sign(tar, TestKeys().updateKey);
}

Server::Server(const std::string& docroot) {
    int fds[2];
    // Close-on-exec keeps the write end out of other child processes, where a stray copy would
    // hold the server's input open after the destructor closes ours.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    SpawnOptions options;
    options.stdinFd = fds[0];
    options.captureStderr = false;
    child_ = Spawn({QOR_PYTHON, QOR_TEST_UPDATER_DIR "/update_server.py", docroot, TestKeys().serverCert,
                    TestKeys().serverKey},
                   options);
    close(fds[0]);
    stdin_ = fds[1];
    if (!WaitForOutput(child_.stdoutFd, &seen_, "\n", 60s)) throw std::runtime_error("no server port: " + seen_);
    port_ = std::atoi(seen_.c_str());
    // The port line is dropped, so that seen_ holds the request log from here on.
    seen_.clear();
}

Server::~Server() {
    close(stdin_);
    Dispose(child_);
}

std::string Server::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void Server::command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("server command failed");
    }
}

// The count at the time of the call is the baseline: with two such lines already printed, it
// returns true at the third. False means that 60 seconds passed without one.
bool Server::waitForAnother(const std::string& line) {
    auto count = [&] {
        size_t n = 0;
        for (const std::string& request : requests()) n += request == line;
        return n;
    };
    const size_t before = count();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Other requests wake the poll as well, so the lines are counted again each time, and the wait
    // shrinks to what is left of the deadline.
    while (count() == before) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready = {child_.stdoutFd, POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
    }
    return true;
}

std::vector<std::string> Server::requests() {
    pollfd ready = {child_.stdoutFd, POLLIN, 0};
    char buffer[4096];
    // A zero timeout takes what is there without blocking. seen_ keeps everything, so each call
    // returns the whole history and not just the new lines.
    while (poll(&ready, 1, 0) == 1) {
        const ssize_t got = read(child_.stdoutFd, buffer, sizeof buffer);
        if (got <= 0) break;
        seen_.append(buffer, got);
    }
    return LinesContaining(seen_, "GET ");
}

}  // namespace UpdateRig
