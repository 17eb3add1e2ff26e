#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "Tests/Core/BlockDevice/BlockGuest.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace BlockGuest;

namespace {

constexpr uint64_t kDiskSize = 8 << 20;
constexpr uint64_t kPiece = 32 << 10;

}  // namespace

// A real file system is the judge: an ext4 image made by mkfs.ext4 from a folder survives the tool's conversions
// byte for byte, and written through the helper to an empty image of either kind it reads back whole, e2fsck finds
// it clean and debugfs reads the folder's files out of it.
TEST(Ext4Oracle, FileSystemSurvivesConversionsAndTheHelper) {
    const std::string mkfs = E2fsProgram("mkfs.ext4"), e2fsck = E2fsProgram("e2fsck"), debugfs = E2fsProgram("debugfs");
    if (mkfs.empty() || e2fsck.empty() || debugfs.empty()) GTEST_SKIP() << "e2fsprogs is not installed";
    Sandbox sandbox;
    const std::string root = sandbox.root();
    const std::string tree = root + "/tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/dir").c_str(), 0755);
    mkdir((tree + "/dir/nested").c_str(), 0755);
    const std::string hello = "hello, ext4\n";
    const std::string random = Pattern(300000, 42);
    WriteFile(tree + "/hello.txt", hello);
    WriteFile(tree + "/dir/nested/random.bin", random);
    WriteFile(tree + "/dir/empty", "");

    const std::string original = root + "/Original.fs";
    const RunResult made = RunProgram({mkfs, "-q", "-F", "-b", "4096", "-d", tree, original, "8M"});
    ASSERT_EQ(made.status, 0) << made.err;

    Tool({"flat-to-sparse", original, root + "/Copy.sparsefs"});
    Tool({"sparse-to-flat", root + "/Copy.sparsefs", root + "/RoundTrip.fs"});
    EXPECT_EQ(RunProgram({"/usr/bin/cmp", original, root + "/RoundTrip.fs"}).status, 0);

    Tool({"create", "sparse", std::to_string(kDiskSize), root + "/Disk.sparsefs"});
    Tool({"create", "flat", std::to_string(kDiskSize), root + "/Disk.fs"});
    sandbox.writeGuid("guid");
    sandbox.writePreferences(UnitPreferences({{"system", root + "/Disk.sparsefs"}, {"data", root + "/Disk.fs"}}));
    BusRig bus;
    ASSERT_TRUE(bus.startHelper(RuntimeProgram("Qor-BlockDevice")));
    Client guest(bus);
    const std::string bytes = ReadFile(original);
    ASSERT_EQ(bytes.size(), kDiskSize);
    for (int32_t unit : {0, 1}) {
        // As a copier that knows the target reads as zeros: ranges of zeros are not written.
        for (uint64_t offset = 0; offset < kDiskSize; offset += kPiece) {
            const std::string piece = bytes.substr(offset, kPiece);
            if (piece.find_first_not_of('\0') == std::string::npos) continue;
            ASSERT_EQ(guest.write(unit, offset, piece).status, 0) << offset;
        }
        std::string back;
        for (uint64_t offset = 0; offset < kDiskSize; offset += kPiece) {
            const IoReply reply = guest.read(unit, offset, kPiece);
            ASSERT_EQ(reply.status, 0) << offset;
            back += reply.data;
        }
        WriteFile(root + "/Back" + std::to_string(unit) + ".fs", back);
    }
    const std::optional<int> stopped = bus.stopHelper();
    ASSERT_TRUE(ExitCode(stopped) == 0);

    Tool({"sparse-to-flat", root + "/Disk.sparsefs", root + "/FromSparse.fs"});
    for (const std::string name : {"Back0.fs", "Back1.fs", "FromSparse.fs", "Disk.fs"}) {
        SCOPED_TRACE(name);
        const std::string copy = root + "/" + name;
        EXPECT_EQ(RunProgram({"/usr/bin/cmp", original, copy}).status, 0);
        const RunResult check = RunProgram({e2fsck, "-fn", copy});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(RunProgram({debugfs, "-R", "cat /dir/nested/random.bin", copy}).out, random);
        EXPECT_EQ(RunProgram({debugfs, "-R", "cat /hello.txt", copy}).out, hello);
    }
    // Only the chunks the file system uses took space.
    EXPECT_LT(ReadFile(root + "/Disk.sparsefs/Store").size(), kDiskSize / 2);
}
