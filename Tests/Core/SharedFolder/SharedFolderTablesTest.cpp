// The helper's tables that need no bus: the guest's error numbers, the export list, and the mount-table reading
// behind removable volumes.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "Exports.h"
#include "LinuxError.h"
#include "Logger.h"
#include "RemovableMedia.h"

TEST(LinuxErrorTable, EveryHostErrorMeansForTheGuestWhatItMeantInTheTable) {
    LinuxErrorInit();
    struct Case {
        int host;
        int guest;
    };
    // By name: the guest's values are Linux's; what the table did not know becomes EINVAL.
    const Case cases[] = {
        {0, 0},          {EPERM, 1},        {ECHILD, 10},       {EAGAIN, 11},      {EWOULDBLOCK, 11},
        {ENOMEM, 12},    {EACCES, 13},      {EXDEV, 18},        {ENOSPC, 28},      {EROFS, 30},
        {ERANGE, 34},    {ENOSYS, 38},      {EDEADLK, 22},      {ENOTEMPTY, 22},   {ENAMETOOLONG, 22},
        {ELOOP, 22},     {EOVERFLOW, 22},   {EOPNOTSUPP, 22},   {EDQUOT, 22},      {-1, 22},
        {1000, 22},
    };
    for (const Case& c : cases) EXPECT_EQ(LinuxErrorGet(c.host), c.guest) << c.host;
}

TEST(ExportTable, ListsNamesInOrderUpToTheCapacityAndReplacesVolumesOfOneName) {
    LoggerInit("SharedFolderTablesTest", 1);
    for (int i = 64; i >= 0; --i) {
        char name[16];
        snprintf(name, sizeof(name), "e%02d", i);
        ExportAdd("/nowhere", name, 0);
    }
    const std::string longName(90, 'z');
    ExportAdd("/nowhere", longName.c_str(), 0);

    VRX_FOLDER_EXPORT_NAME names[kFolderMaxExports + 2] {};
    uint32_t count = 0;
    ExportListNames(names, kFolderMaxExports, &count);
    EXPECT_EQ(count, kFolderMaxExports);
    EXPECT_STREQ(names[0].name, "e00");
    EXPECT_STREQ(names[63].name, "e63");
    ExportListNames(names, kFolderMaxExports + 2, &count);
    EXPECT_EQ(count, 66u);
    // A name of 80 bytes or more fills its slot without a terminator.
    EXPECT_EQ(std::string(names[65].name, sizeof(names[65].name)), std::string(80, 'z'));

    EXPECT_EQ(ExportNameFromVolume("My Holiday Stick"), "Dynamic-Volume-My_Holiday_Stick");
    ExportDynamicAdd("My Stick", "/media/u/My Stick");
    ExportDynamicAdd("My_Stick", "/media/u/My_Stick");
    const EXPORT* volume = ExportLookup("Dynamic-Volume-My_Stick");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->path, "/media/u/My_Stick");
    EXPECT_EQ(volume->dynamic, 1);
    EXPECT_EQ(volume->writable, 1);
    EXPECT_EQ(ExportDynamicRemove("My Stick"), 0);
    EXPECT_EQ(ExportLookup("Dynamic-Volume-My_Stick"), nullptr);
    EXPECT_EQ(ExportDynamicRemove("My Stick"), 1);
}

TEST(MountTable, ReadsMountPointsSourcesAndDevicesWithEscapesUndone) {
    const std::string table =
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "61 28 8:17 / /media/u/My\\040Stick rw,nosuid shared:40 master:2 - vfat /dev/sdb1 rw,uid=1000\n"
        "62 28 0:52 / /run/media/u/back\\134slash rw - tmpfs QOR\\040STICK rw\n"
        "not a mount line\n"
        "63 28 0:53 / /short rw\n";
    const std::vector<RemovableMedia::MountTableEntry> entries = RemovableMedia::ParseMountTable(table);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].id, 61u);
    EXPECT_EQ(entries[1].major, 8u);
    EXPECT_EQ(entries[1].minor, 17u);
    EXPECT_EQ(entries[1].path, "/media/u/My Stick");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].path, "/run/media/u/back\\slash");
    EXPECT_EQ(entries[2].source, "QOR STICK");
}

TEST(MountTable, VolumeNamesComeFromPathsBelowAMediaRoot) {
    const std::vector<std::string> roots = {"/media/u", "/run/media/u"};
    struct Case {
        const char* path;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"/media/u/My Stick", "My Stick"}, {"/run/media/u/CARD", "CARD"}, {"/media/u", std::nullopt},
        {"/media/u/", std::nullopt},       {"/media/user2/X", std::nullopt}, {"/mnt/X", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(RemovableMedia::VolumeNameForMountPoint(c.path, roots), c.name) << c.path;
}
