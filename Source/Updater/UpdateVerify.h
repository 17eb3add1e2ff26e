#pragma once
// Checking an update payload before anything of it is used: its SHA-1 against the digest the update server named,
// and a detached signature that only the maker can make: ECDSA on the P-256 curve over the payload's SHA-256, in
// the DER form `openssl dgst -sha256 -sign KEY -out PAYLOAD.sig PAYLOAD` writes, verified with the public keys of
// the installed tree's Config/UpdateKeys.pem (PEM "PUBLIC KEY" blocks; any one may have made it).

#include <array>
#include <cstddef>
#include <memory>
#include <string>

// A DER ECDSA P-256 signature is at most 72 bytes; anything much larger is no signature, and is neither downloaded
// nor read.
constexpr size_t kPayloadSignatureMaxBytes = 1024;

struct PayloadDigests {
    std::string sha1;                     // 40 upper-case hexadecimal digits
    std::array<unsigned char, 32> sha256 {};
};

// Both digests of the file in one read; false with the reason when it cannot be read.
bool PayloadDigest(const std::string& path, PayloadDigests* digests, std::string* error);

// Both digests of a payload taken as its pieces go by, so that nothing reads it a second time: a thread of its own
// hashes them while the caller receives the next. add() copies the bytes into blocks made once and returns, unless
// every block still waits to be hashed.
class PayloadHasher {
public:
    PayloadHasher();
    ~PayloadHasher();
    PayloadHasher(const PayloadHasher&) = delete;
    PayloadHasher& operator=(const PayloadHasher&) = delete;

    void add(const char* data, size_t size);
    // The digests of every piece added, in order, once they are hashed.
    PayloadDigests finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether a signature file holds a valid signature of sha256 by one of the keys; false with the reason (no key,
// unreadable signature, signed by no key of the file).
bool PayloadSignatureValid(const std::array<unsigned char, 32>& sha256, const std::string& signatureFile,
                           const std::string& keysFile, std::string* error);

// The payload's signature, "<payload>.sig", checked against keysFile; and when sha1 is not empty, its SHA-1 too
// (compared without regard to case). Logs what it checks and why a check fails.
bool PayloadVerify(const std::string& payload, const std::string& sha1, const std::string& keysFile);
// The same checks for the digests of the payload taken as it arrived.
bool PayloadVerifyDigests(const std::string& payload, const PayloadDigests& digests, const std::string& sha1,
                          const std::string& keysFile);

// The signature file of a payload.
std::string PayloadSignaturePath(const std::string& payload);
