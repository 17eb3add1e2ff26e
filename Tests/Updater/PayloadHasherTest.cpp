// The digests the update agent takes while a payload arrives, against openssl's of the same bytes: pieces of every
// size (single bytes, pieces that end just before, at and after the hashing thread's blocks, pieces of several
// blocks), a payload that makes the caller wait for the hashing thread, a payload of less than one block, and none
// at all. The sanitized trees run it: two threads share the blocks.

#include <gtest/gtest.h>

#include <random>

#include "Tests/Updater/UpdateRig.h"
#include "Updater/UpdateVerify.h"

namespace {

using namespace UpdateRig;

// openssl's digest of the file, as upper-case hexadecimal.
std::string OpensslDigest(const std::string& algorithm, const std::string& file) {
    const RunResult result = RunProgram({"/usr/bin/openssl", "dgst", "-" + algorithm, "-r", file});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string hex = result.out.substr(0, result.out.find(' '));
    for (char& c : hex) c = static_cast<char>(toupper(c));
    return hex;
}

std::string Hex(const std::array<unsigned char, 32>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) text += {digits[byte >> 4], digits[byte & 15]};
    return text;
}

}  // namespace

TEST(PayloadHasher, TakesTheDigestsOpensslTakesWhateverThePieces) {
    Sandbox sandbox;
    constexpr size_t kBlock = 1 << 20;
    const size_t pieces[] = {1, 7, 4096, kBlock - 1, 1, kBlock, kBlock + 1, 3 * kBlock + 5, 65536};
    std::mt19937_64 random(7);
    const struct {
        const char* name;
        size_t size;
    } payloads[] = {
        {"more than the blocks hold at once", 40 * kBlock + 12345},
        {"less than a block", 1000},
        {"nothing", 0},
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.name);
        std::string bytes(payload.size, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        const std::string file = sandbox.root() + "/payload";
        WriteFile(file, bytes);
        PayloadHasher hasher;
        for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
            const size_t size = std::min(pieces[i % std::size(pieces)], bytes.size() - at);
            hasher.add(bytes.data() + at, size);
            at += size;
        }
        const PayloadDigests digests = hasher.finish();
        EXPECT_EQ(digests.sha1, OpensslDigest("sha1", file));
        EXPECT_EQ(Hex(digests.sha256), OpensslDigest("sha256", file));
    }
}
