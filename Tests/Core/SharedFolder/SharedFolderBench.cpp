// Prints what the shared-folder helper costs: sequential write and read of a large file (MB/s) and look-up and
// attribute requests on a node deep in a tree (operations/s), each through the helper's folder protocol on the bus
// and, next to it, the same work done on the host file system directly.
//
// SharedFolderBench [--size-mb N] [--ops N]   (defaults: 100 MB, 20000 operations)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "Tests/Core/SharedFolder/FolderRig.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

constexpr int kDepth = 32;

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Require(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "SharedFolderBench: %s failed\n", what);
    exit(1);
}

void Row(const char* what, const char* unit, double helper, double host) {
    printf("%-34s %12.1f %12.1f  %s\n", what, helper, host, unit);
}

}  // namespace

int main(int argc, char** argv) {
    size_t sizeMb = 100;
    long operations = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--size-mb") == 0) sizeMb = strtoul(argv[i + 1], nullptr, 10);
        if (strcmp(argv[i], "--ops") == 0) operations = strtol(argv[i + 1], nullptr, 10);
    }
    Sandbox sandbox;
    const std::string share = sandbox.root() + "/share";
    std::string deep = share;
    std::string relative;
    for (int level = 0; level < kDepth; ++level) {
        relative += (level == 0 ? "" : "/") + std::string("level-") + std::to_string(level);
    }
    deep = share + "/" + relative;
    std::filesystem::create_directories(deep);
    WriteFile(deep + "/leaf", "leaf");

    FolderRig rig(sandbox, {{"Share", share, 1}});
    Require(rig.started(), "starting the helper");
    FolderClient& client = rig.client();
    const VRX_FOLDER_FID root = rig.mount("Share", true);

    const size_t total = sizeMb << 20;
    const std::string block(kFolderDataSize, 'b');
    VRX_FOLDER_FATTR big {};
    Require(client.dirOp(kFolderDirOpCreateFile, root, "big", &big) == 0, "create");
    Require(client.fileOp(kFolderFileOpOpen, big.fid) == 0, "open");
    const double helperWrite = Seconds([&] {
        for (size_t at = 0; at < total; at += block.size()) {
            Require(client.writeBlock(big.fid, at, block) == 0, "write");
        }
    });
    std::string data;
    const double helperRead = Seconds([&] {
        for (size_t at = 0; at < total; at += block.size()) {
            Require(client.readBlock(big.fid, at, kFolderDataSize, &data) == 0, "read");
        }
    });

    const std::string hostFile = share + "/big-host";
    const int fd = open(hostFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd != -1, "host open");
    const double hostWrite = Seconds([&] {
        for (size_t at = 0; at < total; at += block.size()) {
            Require(
                pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(block.size()),
                "host write");
        }
    });
    char buffer[kFolderDataSize];
    const double hostRead = Seconds([&] {
        for (size_t at = 0; at < total; at += sizeof(buffer)) {
            Require(pread(fd, buffer, sizeof(buffer), static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof(buffer)),
                    "host read");
        }
    });
    close(fd);

    const VRX_FOLDER_FID parent = rig.walk(root, relative);
    const VRX_FOLDER_FID leaf = rig.walk(parent, "leaf");
    VRX_FOLDER_FATTR attributes {};
    const double helperLookup = Seconds([&] {
        for (long i = 0; i < operations; ++i) Require(client.lookup(parent, "leaf", &attributes) == 0, "look-up");
    });
    const double helperGetAttr = Seconds([&] {
        for (long i = 0; i < operations; ++i) Require(client.getAttr(leaf, &attributes) == 0, "attributes");
    });
    const std::string leafPath = deep + "/leaf";
    struct stat status {};
    const double hostLookup = Seconds([&] {
        const int directory = open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (long i = 0; i < operations; ++i) Require(fstatat(directory, "leaf", &status, 0) == 0, "host look-up");
        close(directory);
    });
    const double hostGetAttr = Seconds([&] {
        for (long i = 0; i < operations; ++i) Require(stat(leafPath.c_str(), &status) == 0, "host attributes");
    });

    const double megabytes = static_cast<double>(total) / (1 << 20);
    const auto ops = static_cast<double>(operations);
    printf("%-34s %12s %12s\n", "", "helper", "host");
    Row(("sequential write, " + std::to_string(sizeMb) + " MB").c_str(), "MB/s", megabytes / helperWrite,
        megabytes / hostWrite);
    Row(("sequential read, " + std::to_string(sizeMb) + " MB").c_str(), "MB/s", megabytes / helperRead,
        megabytes / hostRead);
    Row(("look-up at depth " + std::to_string(kDepth)).c_str(), "operations/s", ops / helperLookup, ops / hostLookup);
    Row(("attributes at depth " + std::to_string(kDepth + 1)).c_str(), "operations/s", ops / helperGetAttr,
        ops / hostGetAttr);
    const std::optional<int> stopped = rig.bus().stopHelper();
    return stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0 ? 0 : 1;
}
