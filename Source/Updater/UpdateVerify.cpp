/*
 * Payload bytes become a SHA-1 and a SHA-256 along one of two routes: PayloadDigest reads a
 * finished file on the calling thread, while PayloadHasher takes pieces as they arrive and hashes
 * them on its own thread through a ring of blocks. Both routes feed the same Digests class, so
 * equal bytes give equal results. PayloadVerifyDigests then decides: an expected SHA-1, if given,
 * must match first, and the SHA-256 must carry a signature by a key from the keys file.
 * PayloadVerify joins the file route to that decision.
 */
#include "Updater/UpdateVerify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Common/Logger.h"

namespace {

// The free function is a template argument, so the deleter holds no state and each OpenSSL object
// is released on every return path.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Large reads keep the digest at the speed of the hash functions; the buffer is the only memory it takes.
constexpr size_t kReadSize = 1 << 20;
// A payload arriving faster than it is hashed waits for one of these blocks.
constexpr size_t kHashBlockSize = 1 << 20;
// Together the blocks take 16 MiB for each hasher, allocated when it is constructed.
constexpr size_t kHashBlocks = 16;

// High half of each byte first: 0xAF gives digits[10] and digits[15], "AF".
std::string Hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The payload's SHA-1 and SHA-256, fed in order.
class Digests {
public:
    Digests() : sha1_(EVP_MD_CTX_new()), sha256_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(sha1_.get(), EVP_sha1(), nullptr);
        EVP_DigestInit_ex(sha256_.get(), EVP_sha256(), nullptr);
    }
    void update(const unsigned char* data, size_t length) {
        EVP_DigestUpdate(sha1_.get(), data, length);
        EVP_DigestUpdate(sha256_.get(), data, length);
    }
    // Finalizing ends both contexts, so this works once per object. SHA-256 writes exactly the 32
    // bytes of the array; SHA-1 gives 20 bytes, hence 40 digits.
    PayloadDigests finish() {
        PayloadDigests digests;
        unsigned char sha1[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(sha1_.get(), sha1, &length);
        digests.sha1 = Hex(sha1, length);
        EVP_DigestFinal_ex(sha256_.get(), digests.sha256.data(), &length);
        return digests;
    }

private:
    MdContext sha1_, sha256_;
};

// The sizes are compared first so that a mere prefix of the digest does not match.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Reads PEM blocks until the reader yields no further key. A file that cannot be opened gives an
// empty list, which the caller reports as having no key.
std::vector<Key> ReadKeys(const std::string& keysFile) {
    std::vector<Key> keys;
    Bio bio(BIO_new_file(keysFile.c_str(), "r"));
    if (!bio) return keys;
    while (EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) {
        Key owned(key);
        // Only the one kind of key the maker signs with: a key of another kind or curve must not stand in.
        char curve[64] = {};
        size_t length = 0;
        // OpenSSL names the P-256 group "prime256v1". A key that fails this test is freed by its
        // owner at the end of the iteration.
        if (EVP_PKEY_is_a(key, "EC") &&
            EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &length) == 1 &&
            strcmp(curve, "prime256v1") == 0) {
            keys.push_back(std::move(owned));
        }
    }
    return keys;
}

}  // namespace

std::string PayloadSignaturePath(const std::string& payload) { return payload + ".sig"; }

bool PayloadDigest(const std::string& path, PayloadDigests* digests, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        *error = strerror(errno);
        return false;
    }
    Digests both;
    std::vector<unsigned char> buffer(kReadSize);
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the read before any byte came, so it is simply repeated.
            if (errno == EINTR) continue;
            *error = strerror(errno);
            close(fd);
            return false;
        }
        both.update(buffer.data(), static_cast<size_t>(got));
    }
    close(fd);
    *digests = both.finish();
    return true;
}

// Blocks go round: the caller fills the one it holds, hands it over full (or at the end), and takes the next empty one.
struct PayloadHasher::State {
    // Used by the hashing thread without the lock; others may touch it only after joining that
    // thread.
    Digests digests;
    std::vector<std::vector<unsigned char>> blocks = std::vector<std::vector<unsigned char>>(kHashBlocks);
    std::vector<size_t> lengths = std::vector<size_t>(kHashBlocks, 0);
    size_t filling = 0;  // the block the caller fills
    size_t hashing = 0;  // the next block to hash
    // Under the lock, filling equals (hashing + full) % kHashBlocks. With full at 16 the two
    // indexes meet, so the caller must not write then.
    size_t full = 0;     // blocks handed over and not hashed yet
    bool finishing = false;
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;

    State() {
        for (std::vector<unsigned char>& block : blocks) block.resize(kHashBlockSize);
    }

    void run() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return full > 0 || finishing; });
            // Reached with nothing queued only when finishing is set, so blocks handed over
            // earlier are all hashed before the thread ends.
            if (full == 0) return;
            const size_t block = hashing;
            // Hashing runs unlocked so that the caller can go on filling. The block stays counted
            // in full until it is hashed, which keeps the caller off it.
            held.unlock();
            digests.update(blocks[block].data(), lengths[block]);
            held.lock();
            // Emptied before full drops, because the caller may start filling this block as soon
            // as it sees room.
            lengths[block] = 0;
            hashing = (hashing + 1) % kHashBlocks;
            --full;
            changed.notify_all();
        }
    }

    // With the lock held: the block being filled goes to the hashing thread, and the caller waits for the next one.
    void handOver(std::unique_lock<std::mutex>& held) {
        ++full;
        filling = (filling + 1) % kHashBlocks;
        changed.notify_all();
        // If this hand-over raises full from 15 to 16, filling has come round to the block being
        // hashed; waiting releases the lock until that one is done.
        changed.wait(held, [&] { return full < kHashBlocks; });
    }
};

PayloadHasher::PayloadHasher() : state_(std::make_unique<State>()) {
    // Started only once State is complete. The thread keeps a raw pointer to it, so it must be
    // joined before State goes.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

// Destroying a joinable std::thread would terminate the process, so an unfinished hasher is
// finished here and its digests dropped.
PayloadHasher::~PayloadHasher() {
    if (state_->thread.joinable()) finish();
}

// Splits a piece across blocks: 1.5 MiB added to an empty block hands over 1 MiB and leaves 512
// KiB in the next. Must not be called after finish(), when no thread is left to hash.
void PayloadHasher::add(const char* data, size_t size) {
    State& state = *state_;
    while (size > 0) {
        // Only the caller touches the block it fills (and its length) until it hands the block over.
        size_t& length = state.lengths[state.filling];
        const size_t part = std::min(size, kHashBlockSize - length);
        memcpy(state.blocks[state.filling].data() + length, data, part);
        length += part;
        data += part;
        size -= part;
        if (length == kHashBlockSize) {
            std::unique_lock<std::mutex> held(state.lock);
            state.handOver(held);
        }
    }
}

// Call at most once: a second join would throw.
PayloadDigests PayloadHasher::finish() {
    State& state = *state_;
    {
        std::unique_lock<std::mutex> held(state.lock);
        // Hands over the partly filled last block; when the total is a multiple of the block size
        // there is none.
        if (state.lengths[state.filling] > 0) state.handOver(held);
        state.finishing = true;
        state.changed.notify_all();
    }
    state.thread.join();
    return state.digests.finish();
}

bool PayloadSignatureValid(const std::array<unsigned char, 32>& sha256, const std::string& signatureFile,
                           const std::string& keysFile, std::string* error) {
    const std::vector<Key> keys = ReadKeys(keysFile);
    if (keys.empty()) {
        *error = "no P-256 public key in " + keysFile;
        return false;
    }
    const int fd = open(signatureFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        *error = "cannot read " + signatureFile + ": " + strerror(errno);
        return false;
    }
    // One byte beyond the limit, so that an oversized file shows itself: 1025 bytes read fail the
    // check below, without reading the rest.
    std::vector<unsigned char> signature(kPayloadSignatureMaxBytes + 1);
    size_t length = 0;
    for (ssize_t got; length < signature.size() &&
                      (got = read(fd, signature.data() + length, signature.size() - length)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        length += got;
    }
    close(fd);
    if (length == 0 || length > kPayloadSignatureMaxBytes) {
        *error = "no signature in " + signatureFile;
        return false;
    }
    // EVP_PKEY_verify takes the digest, not the payload. Only a result of 1 is a match; a mismatch
    // or an error moves on to the next key.
    for (const Key& key : keys) {
        KeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
        if (context && EVP_PKEY_verify_init(context.get()) == 1 &&
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(context.get(), signature.data(), length, sha256.data(), sha256.size()) == 1) {
            return true;
        }
    }
    *error = "the signature is not one of the update keys'";
    return false;
}

bool PayloadVerify(const std::string& payload, const std::string& sha1, const std::string& keysFile) {
    LoggerPrint("Validating digest for %s", payload.c_str());
    PayloadDigests digests;
    std::string error;
    if (!PayloadDigest(payload, &digests, &error)) {
        LoggerPrint("Cannot open %s for reading: %s", payload.c_str(), error.c_str());
        return false;
    }
    return PayloadVerifyDigests(payload, digests, sha1, keysFile);
}

// The payload itself is not read here, its path only locates the signature, so digests must come
// from those same bytes. An empty sha1 skips the first comparison but never the signature.
bool PayloadVerifyDigests(const std::string& payload, const PayloadDigests& digests, const std::string& sha1,
                          const std::string& keysFile) {
    std::string error;
    if (!sha1.empty()) {
        LoggerPrint("Expecting %s", sha1.c_str());
        LoggerPrint("Digest is %s", digests.sha1.c_str());
        if (!EqualIgnoringCase(digests.sha1, sha1)) return false;
    }
    if (!PayloadSignatureValid(digests.sha256, PayloadSignaturePath(payload), keysFile, &error)) {
        LoggerPrint("Update payload signature is not valid: %s", error.c_str());
        return false;
    }
    LoggerPrint("Update payload signature is valid");
    return true;
}
