// The update's two heavy steps against their outside peers, measured in the same run on the same files:
//   download plus verification of a payload (the update agent's fetch of the payload and its signature over HTTPS,
//   checking its SHA-1 and the signature) next to curl --cacert of both and openssl dgst -sha256 -verify;
//   extraction of a payload (the safe extraction) next to bsdtar.
// Ratios are ours / the peer's wall time: below 1 is faster.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <QCoreApplication>
#include <QNetworkAccessManager>

#include "Common/Archive.h"
#include "Common/Logger.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Updater/UpdateRig.h"
#include "Updater/UpdateFetch.h"
#include "Updater/UpdateVerify.h"

using namespace UpdateRig;
namespace fs = std::filesystem;

namespace {

// A file of size bytes that no transfer can compress: one random MiB over and over.
void WriteRandom(const std::string& path, int64_t size) {
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        const uint64_t value = random();
        memcpy(&block[i], &value, 8);
    }
    FILE* file = fopen(path.c_str(), "wb");
    for (int64_t left = size; left > 0; left -= block.size()) {
        fwrite(block.data(), 1, static_cast<size_t>(std::min<int64_t>(left, block.size())), file);
    }
    fclose(file);
}

double Best(int runs, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) best = std::min(best, SecondsOf(work));
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    long megabytes = 1024;
    long files = 4000;
    long runs = 3;
    ParseBenchArguments(argc, argv, "UpdateBench",
                        "download plus verification of a payload next to curl and openssl, and its extraction next "
                        "to bsdtar",
                        {{"--megabytes", "size of the downloaded payload in MiB", &megabytes, nullptr, 1},
                         {"--files", "files in the extracted tree", &files, nullptr, 1},
                         {"--runs", "runs of each measure (the best counts)", &runs, nullptr, 1}});
    QCoreApplication application(argc, argv);
    Sandbox sandbox;
    LoggerInit("UpdateBench");

    // Download and verification.
    const std::string docroot = sandbox.root() + "/docroot";
    fs::create_directories(docroot);
    const std::string payload = docroot + "/payload.tar";
    WriteRandom(payload, int64_t {megabytes} << 20);
    Sign(payload, TestKeys().updateKey);
    const std::string sha1 = Sha1(payload);
    const std::string publicKey = TestKeys().folder + "/update.pub";
    Server server(docroot);
    const std::string url = server.url("/payload.tar");
    const std::string ours = sandbox.root() + "/ours.tar";
    const std::string theirs = sandbox.root() + "/theirs.tar";
    QNetworkAccessManager manager;
    bool good = true;
    const double fetch = Best(static_cast<int>(runs), [&] {
        good = good && UpdateFetchPayload(manager, QString::fromStdString(url), sha1, ours, TestKeys().updateKeys,
                                          QString::fromStdString(TestKeys().caCert));
    });
    const double peer = Best(static_cast<int>(runs), [&] {
        fs::remove(theirs);
        for (const char* suffix : {"", ".sig"}) {
            good = good && RunProgram({"/usr/bin/curl", "-s", "-S", "--cacert", TestKeys().caCert, "-o",
                                       theirs + suffix, url + suffix})
                                   .status == 0;
        }
        good = good && RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", publicKey, "-signature",
                                   theirs + ".sig", theirs})
                               .status == 0;
    });
    printf("download+verify %ld MiB: ours %.3f s, curl+openssl %.3f s, ratio %.2f (target <= 1.2)\n", megabytes,
           fetch, peer, fetch / peer);
    for (const std::string& file : {ours, theirs, payload}) {
        fs::remove(file);
        fs::remove(file + ".sig");
    }

    // Extraction: a tree of many small files and a few large ones, packed by Python's tarfile.
    const std::string tree = sandbox.root() + "/tree";
    for (long i = 0; i < files; ++i) {
        const std::string folder = tree + "/Runtime/d" + std::to_string(i % 50);
        fs::create_directories(folder);
        WriteFile(folder + "/f" + std::to_string(i), std::string(static_cast<size_t>(100 + i % 8000), 'x'));
    }
    WriteRandom(tree + "/Android.img", 64 << 20);
    MakePayload(tree, sandbox.root() + "/tree.tar");
    int round = 0;
    const double extract = Best(static_cast<int>(runs), [&] {
        const std::string folder = sandbox.root() + "/ours-" + std::to_string(++round);
        fs::create_directory(folder);
        std::string error;
        good = good && ArchiveExtract(sandbox.root() + "/tree.tar", folder, &error);
    });
    const double bsdtar = Best(static_cast<int>(runs), [&] {
        const std::string folder = sandbox.root() + "/theirs-" + std::to_string(++round);
        fs::create_directory(folder);
        good = good && RunProgram({"/usr/bin/bsdtar", "-xf", sandbox.root() + "/tree.tar", "-C", folder}).status == 0;
    });
    printf("extraction of %ld files: ours %.3f s, bsdtar %.3f s, ratio %.2f (target <= 1.3)\n", files + 1, extract,
           bsdtar, extract / bsdtar);
    if (!good) {
        fprintf(stderr, "UpdateBench: a step failed\n");
        return 1;
    }
    return 0;
}
