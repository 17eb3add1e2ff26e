/*
 * Installs the build once into a temporary prefix and gives each test a home folder whose
 * AppBundle link names a product tree. The tree accessors go through one lazily built
 * installation, so the first test to ask for it pays for the install. The fixture's methods derive
 * their paths from home_ and tree_, which moveHome and linkTree keep in step with HOME and the
 * link on disk. To check a finished setup, python() runs the sparse image reader followed by a
 * test's script, and the output can be compared with ExpectedContents.
 */
#include "Tests/Frontend/Setup/SetupRig.h"

#include <filesystem>

namespace SetupRig {

namespace {

struct Installation {
    std::string prefix;
    std::string tree;
    Installation() {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/qor-install-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Registered before the install runs, so that a failed install has its directory
        // registered too.
        RemoveAtExit(pattern);
        prefix = std::string(pattern) + "/prefix";
        tree = prefix + "/lib/tervalonix-orvanta";
        const RunResult install = RunProgram({QOR_CMAKE, "--install", QOR_BUILD_DIR, "--prefix", prefix});
        if (install.status != 0) throw std::runtime_error("cmake --install failed: " + install.out + install.err);
    }
};

const Installation& TheInstallation() {
    // Built on the first call. If the constructor throws, the static stays uninitialised and the
    // next call tries the install again.
    static Installation installation;
    return installation;
}

}  // namespace

// Map starts with four little-endian 32-bit words, and its slot table begins at byte 32. Slot n
// names the chunk at n * chunk in Store, while 0xFFFFFFFF marks a chunk that reads as zeros. The
// chunk count rounds up and the result is trimmed: with 4096-byte chunks, a length of 5000 reads
// two chunks and returns 5000 bytes.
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

// Needs the names that kSparseReader defines, so it runs through python(). The display size is
// printed before frame.update, because frame is part of prefs and the update overwrites it with
// the defaults; the comparison then covers everything else.
const char kContents[] = R"(
import os, plistlib, re
prefs = plistlib.load(open(home + '/Library/Preferences/com.Tervalonix.Orvanta.plist', 'rb'))
defaults = plistlib.load(open(tree + '/Config/com.Tervalonix.Orvanta.plist', 'rb'))
frame = prefs['Guests']['Android']['FrameBuffer']['0']
print('display', frame['Width'], frame['Height'])
frame.update(defaults['Guests']['Android']['FrameBuffer']['0'])
print('defaults otherwise', prefs == defaults)
print('version', repr(open(lib + '/InstalledVersion.txt', 'rb').read()), repr(prefs['Version']))
guid = plistlib.load(open(home + '/Library/Preferences/com.Tervalonix.Orvanta.Guid.plist', 'rb'))
print('guid', list(guid), bool(re.fullmatch('[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}', guid['UserGuid'])))
for job in ['Service', 'LogRotator', 'UpdaterAgent', 'UninstallAgent']:
    entry = plistlib.load(open(home + '/Library/LaunchAgents/com.Tervalonix.Orvanta.%s.plist' % job, 'rb'))
    print(entry['Label'], entry['ProgramArguments'][0].replace(home, 'HOME'), entry.get('StartInterval'))
for image in ['Root', 'Prebundled', 'Data', 'SDCard']:
    print(image, image_size(lib + '/Android/%s.sparsefs' % image))
for name in ['Qor-UninstallAgent', 'Clear Tervalonix User Data', 'Qor-InstallHelper']:
    print(name, open(lib + '/Uninstall/' + name, 'rb').read() == open(tree + '/Runtime/' + name, 'rb').read())
)";

std::string ExpectedContents(const std::string& display) {
    const std::string version = TreeVersion();
    // The lines follow the order of the prints in kContents. A job without a StartInterval prints
    // None, and the b'...' form would reveal a stray newline in the version file.
    return "display " + display + "\ndefaults otherwise True\nversion b'" + version + "' '" + version +
           "'\nguid ['UserGuid'] True\n"
           "com.Tervalonix.Orvanta.Service HOME/Library/Tervalonix Orvanta/Runtime/Qor-Kal None\n"
           "com.Tervalonix.Orvanta.LogRotator HOME/Library/Tervalonix Orvanta/Runtime/Qor-LogRotator 600\n"
           "com.Tervalonix.Orvanta.UpdaterAgent HOME/Library/Tervalonix Orvanta/Runtime/Qor-UpdaterAgent 86400\n"
           "com.Tervalonix.Orvanta.UninstallAgent HOME/Library/Tervalonix Orvanta/Uninstall/Qor-UninstallAgent "
           "3600\n"
           "Root 268435456\nPrebundled 67108864\nData 4294967296\nSDCard 4294967296\n"
           "Qor-UninstallAgent True\nClear Tervalonix User Data True\nQor-InstallHelper True\n";
}

const std::string& InstalledTree() { return TheInstallation().tree; }
const std::string& InstalledPrefix() { return TheInstallation().prefix; }

std::string TreeVersion() {
    // end='' leaves out the newline, so the result compares equal to the bare text of
    // InstalledVersion.txt.
    return RunPython("import plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb'))['CFBundleVersion'], end='')",
                     {InstalledTree() + "/Info.plist"})
        .out;
}

void CopyTree(const std::string& from, const std::string& to) {
    // The target must not exist yet: cp would put the copy inside an existing directory. A failed
    // assertion returns from this function only, and the caller carries on.
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", from, to}).status, 0);
}

void SetupTest::moveHome(const std::string& path) {
    std::filesystem::create_directories(path + "/Library/Logs/Tervalonix Orvanta");
    setenv("HOME", path.c_str(), 1);  // the sandbox puts its own back when it goes
    // Set before linkTree, which finds the link's place through lib() and so through home_.
    home_ = path;
    linkTree(tree_);
}

void SetupTest::linkTree(const std::string& tree) {
    tree_ = tree;
    std::filesystem::create_directories(lib());
    // Creating a symlink fails where one already exists. remove takes away the link itself, not
    // the tree it points to, and does nothing when there is none.
    std::filesystem::remove(lib("AppBundle"));
    std::filesystem::create_directory_symlink(tree, lib("AppBundle"));
}

std::vector<std::string> SetupTest::driver(const std::string& mode, const std::vector<std::string>& extra) const {
    // The --tree argument is the installed tree, even when linkTree has pointed the link at
    // another one.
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
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

}  // namespace SetupRig
