#include "Tests/Frontend/Setup/SetupRig.h"

#include <filesystem>

namespace SetupRig {

namespace {

struct Installation {
    std::string prefix;
    std::string tree;
    Installation() {
        char pattern[] = "/tmp/qor-install-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        prefix = std::string(pattern) + "/prefix";
        tree = prefix + "/lib/tervalonix-orvanta";
        const RunResult install = RunProgram({QOR_CMAKE, "--install", QOR_BUILD_DIR, "--prefix", prefix});
        if (install.status != 0) throw std::runtime_error("cmake --install failed: " + install.out + install.err);
    }
    ~Installation() { RemoveTree(std::filesystem::path(prefix).parent_path()); }
};

const Installation& TheInstallation() {
    static Installation installation;
    return installation;
}

}  // namespace

const char kSparseReader[] = R"(
import struct, sys
home, tree, lib = sys.argv[1:4]
def image_size(path):
    magic, chunk, total, allocated = struct.unpack_from('<4I', open(path + '/Map', 'rb').read())
    return chunk * total
def image_bytes(path, length):
    mapping = open(path + '/Map', 'rb').read()
    store = open(path + '/Store', 'rb').read()
    magic, chunk, total, allocated = struct.unpack_from('<4I', mapping)
    out = bytearray()
    for index in range((length + chunk - 1) // chunk):
        slot = struct.unpack_from('<I', mapping, 32 + 4 * index)[0]
        out += store[slot * chunk:(slot + 1) * chunk] if slot != 0xFFFFFFFF else bytes(chunk)
    return bytes(out[:length])
)";

const std::string& InstalledTree() { return TheInstallation().tree; }
const std::string& InstalledPrefix() { return TheInstallation().prefix; }

std::string TreeVersion() {
    return RunPython("import plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb'))['CFBundleVersion'], end='')",
                     {InstalledTree() + "/Info.plist"})
        .out;
}

void CopyTree(const std::string& from, const std::string& to) {
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", from, to}).status, 0);
}

void SetupTest::moveHome(const std::string& path) {
    std::filesystem::create_directories(path + "/Library/Logs/Tervalonix Orvanta");
    setenv("HOME", path.c_str(), 1);  // the sandbox puts its own back when it goes
    home_ = path;
    linkTree(tree_);
}

void SetupTest::linkTree(const std::string& tree) {
    tree_ = tree;
    std::filesystem::create_directories(lib());
    std::filesystem::remove(lib("AppBundle"));
    std::filesystem::create_directory_symlink(tree, lib("AppBundle"));
}

std::vector<std::string> SetupTest::driver(const std::string& mode, const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {TestProgram("SetupDriver"), mode, "--tree", InstalledTree()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

RunResult SetupTest::runSetup(const std::string& screen, const SpawnOptions& options) {
    return RunProgram(driver("headless", {"--screen", screen}), options);
}

std::string SetupTest::lib(const std::string& relative) const {
    return home_ + "/Library/Tervalonix Orvanta" + (relative.empty() ? "" : "/" + relative);
}

std::string SetupTest::python(const std::string& code) const {
    const RunResult result = RunPython(kSparseReader + code, {home_, tree_, lib()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

}  // namespace SetupRig
