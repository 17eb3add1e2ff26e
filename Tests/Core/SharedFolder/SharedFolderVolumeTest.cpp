// The shared-folder helper with file systems of its own, in a private mount namespace of this test: removable
// volumes under the media folder, an export that holds another file system, and a full disk.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "Platform/Constants.h"
#include "Platform/RemovableMedia/RemovableMedia.h"
#include "Tests/Core/SharedFolder/FolderRig.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Mount sources that the helper takes for removable disks.
constexpr char kRemovableSources[] = "QORSTICK1:QORSTICK2";

std::string NamespaceProblem;

bool MountTmpfs(const std::string& source, const std::string& path, const std::string& options = "size=4m") {
    mkdir(path.c_str(), 0755);
    return mount(source.c_str(), path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

class SharedFolderVolumes : public ::testing::Test {
protected:
    // The whole test program moves into a mount namespace of its own (before any thread exists), so every mount it
    // makes, and every mount the helper sees, goes away with it.
    static void SetUpTestSuite() {
        if (unshare(CLONE_NEWNS) != 0) {
            NamespaceProblem = std::string("no mount namespace: ") + strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            NamespaceProblem = std::string("cannot make mounts private: ") + strerror(errno);
        } else if (!MountTmpfs("media", "/media")) {
            NamespaceProblem = std::string("cannot mount over /media: ") + strerror(errno);
        }
    }

    void SetUp() override {
        if (!NamespaceProblem.empty()) GTEST_SKIP() << NamespaceProblem;
        mediaRoot_ = RemovableMedia::MediaRoots().front();
        std::filesystem::create_directories(mediaRoot_);
    }

    void TearDown() override {
        rig_.reset();
        for (auto mounted = mounts_.rbegin(); mounted != mounts_.rend(); ++mounted) {
            umount2(mounted->c_str(), MNT_DETACH);
        }
        if (NamespaceProblem.empty()) RemoveTree(mediaRoot_);
    }

    std::string mountTmpfs(const std::string& source, const std::string& path, const std::string& options = "size=4m") {
        EXPECT_TRUE(MountTmpfs(source, path, options)) << path << ": " << strerror(errno);
        mounts_.push_back(path);
        return path;
    }

    FolderRig& start(const std::vector<ExportConfig>& exports = {}) {
        SpawnOptions options;
        options.environment[RemovableMedia::kTestRemovableSourcesVariable] = kRemovableSources;
        rig_ = std::make_unique<FolderRig>(sandbox_, exports, options);
        if (!rig_->started()) throw std::runtime_error("helper did not start");
        return *rig_;
    }

    // Waits until the event loop has carried out count volume events in all.
    bool eventsDone(size_t count) { return WaitForFileTextCount(sandbox_.coreLog(), "VolumeEventComplete(", count); }
    std::string log() const { return ReadFile(sandbox_.coreLog()); }

    Sandbox sandbox_;
    std::string mediaRoot_;
    std::vector<std::string> mounts_;
    std::unique_ptr<FolderRig> rig_;
};

}  // namespace

TEST_F(SharedFolderVolumes, ARemovableVolumeIsAnExportWhileMounted) {
    const std::string stick = mountTmpfs("QORSTICK1", mediaRoot_ + "/My Stick");
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    ASSERT_TRUE(eventsDone(1));
    // Neither a volume that is not removable nor a removable one outside the media folders becomes an export.
    mountTmpfs("QORPLAIN", mediaRoot_ + "/Plain");
    mountTmpfs("QORSTICK2", sandbox_.root() + "/elsewhere");
    ASSERT_TRUE(
        WaitForFileText(sandbox_.coreLog(), "Cannot get volume name for path " + sandbox_.root() + "/elsewhere"));
    EXPECT_EQ(client.exports(), std::vector<std::string> {"Dynamic-Volume-My_Stick"});
    const std::string content = log();
    for (const std::string& line :
         {std::string("VolumeEventHandleAttached: using BSD device QORSTICK1"),
          "VolumeEventHandleAttached: using volume path " + stick,
          std::string("VolumeEventHandleAttached: using volume name My Stick"),
          std::string("VolumeEventHandleAttached: removable 1"), "VolumeEventCreate(0, 'My Stick', '" + stick + "')"}) {
        EXPECT_NE(content.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(content.find("QORPLAIN"), std::string::npos);

    // The volume is writable from the guest.
    const VRX_FOLDER_FID root = rig.mount("Dynamic-Volume-My_Stick", true);
    VRX_FOLDER_FATTR file {};
    ASSERT_EQ(client.dirOp(kFolderDirOpCreateFile, root, "photo.jpg", &file), 0);
    ASSERT_EQ(client.fileOp(kFolderFileOpOpen, file.fid), 0);
    ASSERT_EQ(client.writeBlock(file.fid, 0, "jpeg"), 0);
    EXPECT_EQ(ReadFile(stick + "/photo.jpg"), "jpeg");
    uint32_t handle = 0;
    ASSERT_EQ(client.dirOpen(root, &handle), 0);

    // An open guest file keeps the volume busy; a lazy unmount takes it out of the table, and the helper lets go.
    EXPECT_EQ(DescriptorsBelow(rig.bus().helper().pid, stick), 2u);
    EXPECT_NE(umount(stick.c_str()), 0);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(umount2(stick.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(eventsDone(2));
    EXPECT_EQ(DescriptorsBelow(rig.bus().helper().pid, stick), 0u);
    EXPECT_TRUE(client.exports().empty());
    EXPECT_NE(log().find("VolumeEventCreate(1, 'My Stick', '" + stick + "')"), std::string::npos);

    // Requests on the old mount answer 5; the guest can still unmount it.
    VRX_FOLDER_FATTR attributes {};
    std::string data;
    uint64_t total = 0;
    uint64_t free = 0;
    VRX_FOLDER_MESG_DIR_READ_REPLY entry {};
    EXPECT_EQ(client.getAttr(file.fid, &attributes), 5);
    EXPECT_EQ(client.readBlock(file.fid, 0, 4, &data), 5);
    EXPECT_EQ(client.writeBlock(file.fid, 0, "x"), 5);
    EXPECT_EQ(client.statfs(root.mountId, &total, &free), 5);
    EXPECT_EQ(client.lookup(root, "photo.jpg"), 5);
    EXPECT_EQ(client.dirRead(handle, 0, &entry), 5);
    EXPECT_EQ(client.dirRelease(handle), 0);
    EXPECT_EQ(client.unmount(root.mountId), 0);

    // Mounted again, the volume is an export again.
    mountTmpfs("QORSTICK1", stick);
    ASSERT_TRUE(eventsDone(3));
    EXPECT_EQ(client.exports(), std::vector<std::string> {"Dynamic-Volume-My_Stick"});
    const VRX_FOLDER_FID again = rig.mount("Dynamic-Volume-My_Stick", true);
    EXPECT_EQ(client.dirOp(kFolderDirOpCreateDirectory, again, "DCIM"), 0);
    EXPECT_TRUE(FileExists(stick + "/DCIM"));
}

TEST_F(SharedFolderVolumes, NodeIdsStayUniqueWhenAnExportHoldsAnotherFileSystem) {
    // Two tmpfs number their files alike: both roots are inode 1, their first files inode 2.
    const std::string outer = mountTmpfs("outer", sandbox_.root() + "/outer");
    ASSERT_EQ(mkdir((outer + "/inner").c_str(), 0755), 0);
    WriteFile(outer + "/x", "outer x");
    const std::string inner = mountTmpfs("inner", outer + "/inner");
    WriteFile(inner + "/x", "inner x");
    FolderRig& rig = start({{"Outer", outer, 1}});
    FolderClient& client = rig.client();

    const VRX_FOLDER_FID root = rig.mount("Outer", true);
    const VRX_FOLDER_FID innerRoot = rig.walk(root, "inner");
    const VRX_FOLDER_FID outerX = rig.walk(root, "x");
    const VRX_FOLDER_FID innerX = rig.walk(innerRoot, "x");
    EXPECT_NE(Field(innerRoot.nodeId), Field(root.nodeId));
    EXPECT_NE(Field(innerX.nodeId), Field(outerX.nodeId));
    // Every FID still reaches its own file, the export's root included.
    std::string data;
    for (const auto& [fid, text] :
         std::vector<std::pair<VRX_FOLDER_FID, std::string>> {{outerX, "outer x"}, {innerX, "inner x"}}) {
        ASSERT_EQ(client.fileOp(kFolderFileOpOpen, fid), 0);
        ASSERT_EQ(client.readBlock(fid, 0, 7, &data), 0);
        EXPECT_EQ(data.substr(0, 7), text);
    }
    VRX_FOLDER_FATTR attributes {};
    ASSERT_EQ(client.getAttr(root, &attributes), 0);
    EXPECT_EQ(Field(attributes.fid.nodeId), Field(root.nodeId));

    // A listing gives the FIDs that look-ups give.
    uint32_t handle = 0;
    ASSERT_EQ(client.dirOpen(root, &handle), 0);
    VRX_FOLDER_MESG_DIR_READ_REPLY entry {};
    std::map<std::string, uint64_t> listed;
    for (uint32_t position = 0; client.dirRead(handle, position, &entry) == 0; position = entry.nextPosition) {
        listed[entry.name] = entry.fid.nodeId;
    }
    EXPECT_EQ(listed,
              (std::map<std::string, uint64_t> {{"inner", Field(innerRoot.nodeId)}, {"x", Field(outerX.nodeId)}}));
}

TEST_F(SharedFolderVolumes, AShortWriteOnAFullDiskIsReported) {
    // Four pages, three of them taken: a write across the last free page and the next one fits only in part.
    const std::string full = mountTmpfs("full", sandbox_.root() + "/full", "size=16k");
    WriteFile(full + "/data", std::string(12288, 'd'));
    FolderRig& rig = start({{"Full", full, 1}});
    FolderClient& client = rig.client();
    const VRX_FOLDER_FID data = rig.walk(rig.mount("Full", true), "data");
    ASSERT_EQ(client.fileOp(kFolderFileOpOpen, data), 0);
    EXPECT_EQ(client.writeBlock(data, 12288 + 2048, std::string(4096, 'w')), 28);
    EXPECT_EQ(client.writeBlock(data, 1 << 20, "w"), 28);
    EXPECT_EQ(client.writeBlock(data, 0, "fits"), 0);
    EXPECT_EQ(ReadFile(full + "/data").substr(0, 4), "fits");
}
