#pragma once
// What the update tests share: keys and certificates made by openssl (a test CA and the loopback server's
// certificate, the key that signs updates and another that does not count), product trees and payloads made by
// Python's tarfile, signatures made by `openssl dgst -sha256 -sign`, and the HTTPS update server.

#include <string>

#include "Tests/Support/TestSupport.h"

namespace UpdateRig {

using namespace TestSupport;

// Made once per test program, in a folder of its own that the program removes at its end.
struct Keys {
    std::string folder;
    std::string caCert;     // PEM of the authority that signed the server's certificate
    std::string serverCert, serverKey;
    std::string updateKey;  // signs updates; its public half is in updateKeys
    std::string updateKeys; // PEM file of public keys, as a tree's Config/UpdateKeys.pem
    std::string otherKey;   // a P-256 key that signs nothing the updater accepts
};
const Keys& TestKeys();

// `openssl dgst -sha256 -sign key -out <file>.sig file`.
void Sign(const std::string& file, const std::string& key, const std::string& signature = "");
// SHA-1 of the file, as openssl prints it (lower case).
std::string Sha1(const std::string& file);

// A product tree at folder: Info.plist with the version, Config/UpdateKeys.pem (the test keys), and a
// Runtime/Qor-Frontend script that writes "<marker> <its arguments>" to the file marker names.
void MakeTree(const std::string& folder, const std::string& version, const std::string& marker);
// A tar of folder as "tervalonix-orvanta" (Python tarfile), signed with the update key.
void MakePayload(const std::string& folder, const std::string& tar);

// The HTTPS server (update_server.py) over docroot, running until the object goes.
class Server {
public:
    explicit Server(const std::string& docroot);
    ~Server();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // "hold" or "open" (requests below /updates/).
    void command(const std::string& line);
    // Waits until the server prints line once more than it has so far.
    bool waitForAnother(const std::string& line);
    // The requests printed so far ("GET <path>" lines); the server prints each before it answers it.
    std::vector<std::string> requests();

private:
    Child child_;
    int stdin_ = -1;
    int port_ = 0;
    std::string seen_;
};

}  // namespace UpdateRig
