// The setup's edge cases as one table: each case lays out what an earlier install or the user left, runs the
// setup headless against the installed tree, and checks what it left (Python reads the files back).

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "Tests/Core/Kal/KalRig.h"
#include "Tests/Frontend/Setup/SetupRig.h"

using namespace SetupRig;
using namespace std::chrono_literals;

namespace {

// A disk of the given size holding a pattern that depends on the seed, written by Python.
void WriteFlatImage(const std::string& path, size_t size, int seed) {
    // Each byte is (i * 7 + seed + i / 65536) % 251, so 64 KiB chunks start differently: with seed
    // 1, byte 0 is 1 and byte 65536 is 177. A chunk that ends up in the wrong place therefore
    // shows when the image is compared.
    const RunResult written = RunPython(
        "import sys; size, seed = int(sys.argv[2]), int(sys.argv[3])\n"
        "open(sys.argv[1], 'wb').write(bytes((i * 7 + seed + i // 65536) % 251 for i in range(size)))",
        {path, std::to_string(size), std::to_string(seed)});
    // An ASSERT here returns from this helper only; the preparation that called it goes on, and
    // the test body stops later at its HasFatalFailure check.
    ASSERT_EQ(written.status, 0) << written.err;
}

// Python: whether the image holds the flat image's pattern at its start (and, for a sparse image, how large it is).
std::string SparseHolds(const std::string& image, size_t size, int seed) {
    // Builds a script for SetupTest::python, so the formula must stay the same as in
    // WriteFlatImage. Python's print puts a space between the two values and a newline after them,
    // hence expected texts such as "True 4294967296\n".
    return "pattern = bytes((i * 7 + " + std::to_string(seed) + " + i // 65536) % 251 for i in range(" +
           std::to_string(size) + "))\n" + "print(image_bytes(lib + '/Android/" + image + "', len(pattern)) == pattern, " +
           "image_size(lib + '/Android/" + image + "'))\n";
}

// One row of the table: prepare runs before the setup, screen is handed to runSetup, and check
// gets the finished run's result. Both functions take the fixture because they are stored outside
// it.
struct Edge {
    std::string name;
    std::string screen;
    std::function<void(SetupTest&)> prepare;
    std::function<void(SetupTest&, const RunResult&)> check;
};

// GoogleTest finds this by its name and argument types and prints the case's name; otherwise it
// would fall back to dumping the bytes of the struct.
void PrintTo(const Edge& edge, std::ostream* out) { *out << edge.name; }

class SetupEdge : public SetupTest, public ::testing::WithParamInterface<Edge> {};

// What an earlier setup of another version left: the per-user files, with the versions telling that the installed
// one differs.
void EarlierInstall(SetupTest& test, const std::string& version) {
    // A real setup runs first, so the upgrade under test starts from files that setup itself
    // wrote, not from a hand-made imitation.
    ASSERT_EQ(test.runSetup().status, 0);
    WriteFile(test.lib("InstalledVersion.txt"), version);
    // The same version goes into the preferences as into InstalledVersion.txt. Custom and Memory
    // are changed too, so this file differs from the defaults and can be recognised when it is set
    // aside.
    const RunResult changed = RunPython(
        "import plistlib, sys\nprefs = plistlib.load(open(sys.argv[1], 'rb'))\nprefs['Version'] = sys.argv[2]\n"
        "prefs['Custom'] = True\nprefs['Guests']['Android']['Memory'] = 1\nplistlib.dump(prefs, open(sys.argv[1], 'wb'))",
        {test.home("Library/Preferences/com.Tervalonix.Orvanta.plist"), version});
    ASSERT_EQ(changed.status, 0) << changed.err;
}

const char* const kLeftovers[] = {"Android/initrd.img", "Android/kernel.elf", "Icons/Orvanta.icns", "LICENSE.txt",
                                  "NOTICE.html", "Uninstall.app/Contents", "Logs/Old.log"};

// Unlike EarlierInstall, this runs no setup and writes no InstalledVersion.txt: of what is planted
// here, only the Version in the preferences names the old version.
void PlantLeftovers(SetupTest& test, const std::string& version) {
    std::filesystem::create_directories(test.lib("Android"));
    for (const char* leftover : kLeftovers) {
        // The leftovers lie in different folders, so each parent is made first. For
        // "Uninstall.app/Contents" that makes the folder Uninstall.app, and Contents becomes a
        // plain file in it.
        std::filesystem::create_directories(std::filesystem::path(test.lib(leftover)).parent_path());
        WriteFile(test.lib(leftover), "left over");
    }
    std::filesystem::create_directories(test.home("Applications/Android Apps"));
    WriteFile(test.home("Applications/Android Apps/App.desktop"), "left over");
    // The version is pasted into a quoted literal without escaping, so it must not contain a
    // single quote.
    WritePlist(test.home("Library/Preferences/com.Tervalonix.Orvanta.plist"), "{'Version': '" + version + "'}");
}

// One flag covers the planted files and the Android Apps folder alike, so a partial removal fails
// in both directions. The Runtime link is expected whether or not the leftovers were kept.
void ExpectLeftovers(SetupTest& test, bool kept) {
    for (const char* leftover : kLeftovers) EXPECT_EQ(FileExists(test.lib(leftover)), kept) << leftover;
    EXPECT_EQ(FileExists(test.home("Applications/Android Apps")), kept);
    EXPECT_EQ(std::filesystem::read_symlink(test.lib("Runtime")), "AppBundle/Runtime");
}

// The ASSERT leaves only this function, so the caller's later expectations still run after a
// failed setup and add their own messages.
void ExpectCompleted(const RunResult& result) { ASSERT_EQ(result.status, 0) << result.out << result.err; }

std::string noted;  // what a case's preparation noted for its check
std::vector<Child> others;

// A copy of the tree broken the given way stops the setup with the reason, before the version is recorded.
Edge BrokenTree(const std::string& name, std::function<void(const std::string& tree)> breakTree,
                const std::string& reason) {
    // The lambdas run long after this function has returned, when the case's turn comes, so they
    // hold their own copies of breakTree and reason.
    return {name, "1600x900",
            [breakTree](SetupTest& t) {
                // The damage is done to a copy under the test's home because the installed tree
                // serves the other cases too. It is linked only after breakTree is through, so
                // setup meets the finished damage.
                const std::string copy = t.home("Tree");
                CopyTree(InstalledTree(), copy);
                breakTree(copy);
                t.linkTree(copy);
            },
            [reason](SetupTest& t, const RunResult& r) {
                // Status 1 with "failed" as the last line is a setup that began and stopped; the
                // driver's answer that no setup is needed would be status 2.
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(r.out.ends_with("failed\n")) << r.out;
                KalRig::ExpectInOrder(t.setupLog(), {"Caught fatal exception", "    Reason: " + reason});
                EXPECT_FALSE(FileExists(t.lib("InstalledVersion.txt")));
            }};
}

const std::vector<Edge>& Edges() {
    // Building the table only stores names and lambdas. Trees are copied and programs started when
    // a case runs, so listing the tests touches no files.
    static const std::vector<Edge> edges = {
        BrokenTree("ACorruptImageArchiveStopsSetup",
                   [](const std::string& tree) { WriteFile(tree + "/Android/Root.sparsefs.tar.bz2", "no archive"); },
                   "Cannot extract tarball"),
        BrokenTree("DefaultPreferencesWithoutAFrameBufferStopSetup",
                   [](const std::string& tree) {
                       const RunResult edited = RunPython(
                           "import plistlib, sys\nprefs = plistlib.load(open(sys.argv[1], 'rb'))\n"
                           "del prefs['Guests']['Android']['FrameBuffer']\nplistlib.dump(prefs, open(sys.argv[1], 'wb'))",
                           {tree + "/Config/com.Tervalonix.Orvanta.plist"});
                       ASSERT_EQ(edited.status, 0) << edited.err;
                   },
                   "Cannot find primary frame buffer configuration"),
        BrokenTree("ABlockDeviceToolThatFailsStopsSetup",
                   [](const std::string& tree) {
                       const std::string tool = tree + "/Runtime/" + Qor::kBlockDeviceToolProgram;
                       std::filesystem::remove(tool);
                       WriteFile(tool, "#!/bin/sh\nexit 1\n", 0755);
                   },
                   "Cannot grow block device"),
        BrokenTree("AMissingInstallHelperStopsSetup",
                   [](const std::string& tree) {
                       // Here the helper cannot even be started, which has its own reason; a
                       // helper that runs and reports failure is the case
                       // AFailingJobLoadStopsSetupBeforeTheVersionIsRecorded.
                       std::filesystem::remove(tree + "/Runtime/" + Qor::kInstallHelperProgram);
                   },
                   "Cannot launch install helper"),
        {"AFirstRunMakesTheUserIdentifierAndALaterOneKeepsIt", "1600x900",
         [](SetupTest& t) {
             // This is the first of two setups; the second is the one the test body runs after the
             // preparation.
             ASSERT_EQ(t.runSetup().status, 0);
             noted = ReadFile(t.home("Library/Preferences/com.Tervalonix.Orvanta.Guid.plist"));
             std::filesystem::remove(t.lib("InstalledVersion.txt"));  // an interrupted setup runs again
         },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             EXPECT_EQ(ReadFile(t.home("Library/Preferences/com.Tervalonix.Orvanta.Guid.plist")), noted);
             // Exactly one such line belongs to the first run. A second would mean that the later
             // run made a new identifier instead of reading the old one.
             EXPECT_EQ(LinesContaining(t.setupLog(), "Creating user GUID").size(), 1u);
         }},
        {"AnUpgradeGetsTheDefaultPreferencesWithOnlyTheDisplaySizedAndKeepsTheReplacedOnce", "1366x768",
         [](SetupTest& t) {
             EarlierInstall(t, "0.9.0.1");
             // Read after EarlierInstall has edited the file, so the copy kept as .previous must
             // match byte for byte, with the Custom and Memory changes in it.
             noted = ReadFile(t.home("Library/Preferences/com.Tervalonix.Orvanta.plist"));
         },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             EXPECT_EQ(t.python(kContents), ExpectedContents("1024 576"));
             EXPECT_EQ(ReadFile(t.home("Library/Preferences/com.Tervalonix.Orvanta.plist.previous")), noted);
             EXPECT_NE(t.setupLog().find("Upgrading from version 0.9.0.1"), std::string::npos);
         }},
        {"AnUpgradeFrom0_2_2_5RemovesTheOldVersionsLeftovers", "1600x900",
         [](SetupTest& t) { PlantLeftovers(t, "0.2.2.5"); },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             ExpectLeftovers(t, false);
             EXPECT_NE(t.setupLog().find("Removing unnecessary files"), std::string::npos);
         }},
        {"AnUpgradeFrom0_2_10_1KeepsThem", "1600x900", [](SetupTest& t) { PlantLeftovers(t, "0.2.10.1"); },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             ExpectLeftovers(t, true);
             EXPECT_EQ(t.setupLog().find("Removing unnecessary files"), std::string::npos);
         }},
        {"AFlatDataImageIsConvertedIntoASparseOneAndRemoved", "1600x900",
         [](SetupTest& t) {
             std::filesystem::create_directories(t.lib("Android"));
             WriteFlatImage(t.lib("Android/Data.fs"), 1 << 20, 1);
         },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             // The first 1 MiB must still be the flat image's pattern, while the size is
             // 4294967296 bytes, which is 4 GiB: the conversion is followed by the growth.
             EXPECT_EQ(t.python(SparseHolds("Data.sparsefs", 1 << 20, 1)), "True 4294967296\n");
             EXPECT_FALSE(FileExists(t.lib("Android/Data.fs")));
             EXPECT_FALSE(FileExists(t.lib("Android/Data-partial.sparsefs")));
             EXPECT_NE(t.setupLog().find("Converting existing flat file system at"), std::string::npos);
         }},
        {"AnExistingSparseDataImageIsKeptAndOnlyGrown", "1600x900",
         [](SetupTest& t) {
             std::filesystem::create_directories(t.lib("Android"));
             // The source is called Flat.fs, not Data.fs, so that setup does not find a flat Data
             // image beside the sparse one; that is the next case.
             WriteFlatImage(t.lib("Android/Flat.fs"), 1 << 20, 2);
             ASSERT_EQ(RunProgram({RuntimeProgram(Qor::kBlockDeviceToolProgram), "flat-to-sparse",
                                   t.lib("Android/Flat.fs"), t.lib("Android/Data.sparsefs")})
                           .status,
                       0);
         },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             EXPECT_EQ(t.python(SparseHolds("Data.sparsefs", 1 << 20, 2)), "True 4294967296\n");
             // The log must not mention the packed Data image, since unpacking it would replace
             // the user's data.
             EXPECT_EQ(t.setupLog().find("Data.sparsefs.tar.bz2"), std::string::npos);
         }},
        {"WithBothDataImagesTheSparseOneIsKeptAndTheFlatOneLeft", "1600x900",
         [](SetupTest& t) {
             std::filesystem::create_directories(t.lib("Android"));
             WriteFlatImage(t.lib("Android/Old.fs"), 1 << 20, 3);
             ASSERT_EQ(RunProgram({RuntimeProgram(Qor::kBlockDeviceToolProgram), "flat-to-sparse",
                                   t.lib("Android/Old.fs"), t.lib("Android/Data.sparsefs")})
                           .status,
                       0);
             // The seeds differ so that the result tells the images apart: the first byte is 3 in
             // the sparse image and 4 in this one.
             WriteFlatImage(t.lib("Android/Data.fs"), 1 << 20, 4);
             noted = ReadFile(t.lib("Android/Data.fs"));
         },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             EXPECT_EQ(t.python(SparseHolds("Data.sparsefs", 1 << 20, 3)), "True 4294967296\n");
             // Compared inside EXPECT_TRUE so that a mismatch does not print two images of 1 MiB
             // each, as EXPECT_EQ would.
             EXPECT_TRUE(ReadFile(t.lib("Android/Data.fs")) == noted);
             EXPECT_NE(t.setupLog().find("Keeping sparse file system at '" + t.lib("Android/Data.sparsefs") +
                                         "', leaving flat file system at '" + t.lib("Android/Data.fs") + "'"),
                       std::string::npos);
         }},
        {"ExistingRootImagesOfBothKindsAreRemovedBeforeTheArchiveIsUnpacked", "1600x900",
         [](SetupTest& t) {
             std::filesystem::create_directories(t.lib("Android/Root.sparsefs"));
             WriteFile(t.lib("Android/Root.fs"), "an old flat image");
             WriteFile(t.lib("Android/Root.sparsefs/Map"), "an old map");
             // Unpacking over the old folder would overwrite Map but leave this file, so only a
             // real removal gives the listing of just Map and Store.
             WriteFile(t.lib("Android/Root.sparsefs/Stale"), "what an old image had");
         },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             EXPECT_FALSE(FileExists(t.lib("Android/Root.fs")));
             // The Map is compared with the archive's own, which shows that "an old map" is gone.
             // The member is asked for as './Map' because tarfile looks names up exactly as they
             // are stored.
             EXPECT_EQ(t.python("import os, tarfile\n"
                                "archive = tarfile.open(tree + '/Android/Root.sparsefs.tar.bz2')\n"
                                "print(sorted(os.listdir(lib + '/Android/Root.sparsefs')), "
                                "open(lib + '/Android/Root.sparsefs/Map', 'rb').read() == "
                                "archive.extractfile('./Map').read())\n"),
                       "['Map', 'Store'] True\n");
             for (const char* text : {"Removing existing flat file system at", "Removing existing sparse file system at"}) {
                 EXPECT_NE(t.setupLog().find(text), std::string::npos) << text;
             }
         }},
        {"APlaceholderTwiceInAJobTemplateIsReplacedTwice", "1600x900",
         [](SetupTest& t) {
             const std::string copy = t.home("Tree");
             CopyTree(InstalledTree(), copy);
             const std::string templatePath = copy + "/Config/com.Tervalonix.Orvanta.LogRotator.plist.in";
             std::string job = ReadFile(templatePath);
             // Replacing zero characters inserts the two entries before the StartInterval key. If
             // the template lost that key, find would return npos and replace would throw
             // std::out_of_range.
             job.replace(job.find("<key>StartInterval"), 0,
                         "<key>WorkingDirectory</key><string>@@HOME@@</string>\n\t<key>StandardOutPath</key>"
                         "<string>@@HOME@@/rotator.log</string>\n\t");
             WriteFile(templatePath, job);
             t.linkTree(copy);
         },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             // If only the first placeholder were replaced, StandardOutPath would still read
             // "@@HOME@@/rotator.log" and the second value printed would be False.
             EXPECT_EQ(t.python("import plistlib\nentry = plistlib.load(open(home + "
                                "'/Library/LaunchAgents/com.Tervalonix.Orvanta.LogRotator.plist', 'rb'))\n"
                                "print(entry['WorkingDirectory'] == home, entry['StandardOutPath'] == home + "
                                "'/rotator.log')\n"),
                       "True True\n");
         }},
        {"AHomeWithAnAmpersandAndALessThanSignGetsJobFilesThatParse", "1440x900",
         [](SetupTest& t) { t.moveHome(t.home("R&D <home>")); },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             // In an XML property list a raw & or < from the home's path would break the file, so
             // the path must be escaped on the way in and read back unchanged.
             EXPECT_EQ(t.python(kContents), ExpectedContents("1280 720"));
             // The agent being listed shows that its job was loaded as well, not only that the
             // file parses.
             EXPECT_NE(ToolsRig::Launchctl({"list"}).out.find("com.Tervalonix.Orvanta.UninstallAgent"),
                       std::string::npos);
         }},
        {"AFailingJobLoadStopsSetupBeforeTheVersionIsRecorded", "1600x900",
         [](SetupTest& t) {
             const std::string copy = t.home("Tree");
             CopyTree(InstalledTree(), copy);
             WriteFile(copy + "/Config/com.Tervalonix.Orvanta.UninstallAgent.plist.in", "no property list");
             t.linkTree(copy);
         },
         [](SetupTest& t, const RunResult& r) {
             EXPECT_EQ(r.status, 1);
             // Nothing may come between the services step and "failed": no later step is reported
             // once the job cannot be loaded.
             EXPECT_TRUE(r.out.ends_with("progress 83.33 Preparing Services\nfailed\n")) << r.out;
             KalRig::ExpectInOrder(t.setupLog(), {"Installing service defined in", "Caught fatal exception",
                                                  "    Name:   Fatal", "    Reason: Cannot install service",
                                                  "    UserInfo:", "    Call Stack:", "        "});
             // Tells this apart from a helper that could not be launched: it ran, and its install
             // failed.
             EXPECT_TRUE(t.helperRan("install-failure"));
             EXPECT_FALSE(FileExists(t.lib("InstalledVersion.txt")));
         }},
        {"TheUserSettingsFileIsLeftAsItIs", "1600x900",
         [](SetupTest& t) {
             WritePlist(t.home("Library/Preferences/com.Tervalonix.Orvanta.User.plist"),
                        "{'SendStatistics': True, 'Services': {'UpdateServer': 'https://updates.example.org'}}", true);
             // Time and inode are noted rather than the contents: rewriting the same bytes changes
             // the modification time, and putting a new file in its place changes the inode.
             noted = t.python("import os\nst = os.stat(home + '/Library/Preferences/com.Tervalonix.Orvanta.User.plist')\n"
                              "print(st.st_mtime_ns, st.st_ino)\n");
         },
         [](SetupTest& t, const RunResult& r) {
             ExpectCompleted(r);
             EXPECT_EQ(t.python("import os\nst = os.stat(home + "
                                "'/Library/Preferences/com.Tervalonix.Orvanta.User.plist')\nprint(st.st_mtime_ns, st.st_ino)\n"),
                       noted);
         }},
        {"ThisInstancesProgramsAreEndedAndAnotherInstancesAreNot", "1600x900",
         [](SetupTest& t) {
             // The check can return early at its ASSERT and leave the list filled, so it is
             // emptied here too; the indices below count from zero.
             others.clear();
             for (const char* name : {Qor::kAgentProgram, Qor::kUpdaterAgentProgram, Qor::kUpdaterProgram}) {
                 const std::string program = StandInProgram(t.home("tree"), name, "/usr/bin/sleep");
                 SpawnOptions other;
                 // Each pair runs the same program with the same argument and differs only in this
                 // variable, so setup cannot pick the right process by its name or path alone.
                 other.environment[Qor::kTestRendezvousRootVariable] = t.home("elsewhere");
                 // The order matters to the check: three names give six children, with this
                 // instance's at 0, 2 and 4 and the other instance's at 1, 3 and 5.
                 others.push_back(Spawn({program, "1000"}));
                 others.push_back(Spawn({program, "1000"}, other));
             }
         },
         [](SetupTest&, const RunResult& r) {
             ExpectCompleted(r);
             for (size_t i = 0; i < others.size(); ++i) {
                 // A program that was told to end may need a moment, so even entries get up to
                 // kHangLimit. The others should still be running, so a look without waiting is
                 // enough.
                 const std::optional<int> status = WaitExit(others[i], i % 2 == 0 ? kHangLimit : 0s);
                 if (i % 2 == 0) {
                     // Has to be an ASSERT, since the next line reads the value, which is not
                     // there when the wait ran out.
                     ASSERT_TRUE(status.has_value());
                     // Ending by SIGTERM is required: a normal exit or a SIGKILL would fail.
                     EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
                 } else {
                     EXPECT_FALSE(status.has_value()) << "another instance's program was ended";
                 }
             }
             others.clear();
         }},
    };
    return edges;
}

}  // namespace

TEST_P(SetupEdge, LeavesTheUsersFilesAsTheyShouldBe) {
    const Edge& edge = GetParam();
    edge.prepare(*this);
    // A failed ASSERT in the preparation only left the function it stood in. Without this return
    // the setup would run on a half-made layout and report misleading failures.
    if (HasFatalFailure()) return;
    // runSetup is evaluated as an argument, so the setup has finished before check looks at the
    // files.
    edge.check(*this, runSetup(edge.screen));
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and wants no duplicates; hence 0_2_2_5 for a version.
INSTANTIATE_TEST_SUITE_P(Cases, SetupEdge, ::testing::ValuesIn(Edges()),
                         [](const ::testing::TestParamInfo<Edge>& info) { return info.param.name; });

