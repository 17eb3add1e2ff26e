// The helper's tables that need no bus: the guest's error numbers, the export list, and the mount-table reading
// behind removable volumes.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Core/Shared/Logger.h"
#include "Core/SharedFolder/Exports.h"
#include "Core/SharedFolder/LinuxError.h"
#include "Platform/RemovableMedia/RemovableMedia.h"

// Calls the lookup, parsing and watching functions directly and compares their results with
// literal values. The export functions share one process-wide table, so the expected count of 66
// holds only if nothing else in this program has added an export first. The mount tests follow one
// route: table text is split into entries, a mount point below a media root yields a volume name,
// and a watcher turns the difference between successive tables into callbacks. That watcher keeps
// state between calls, so its steps depend on their order.
TEST(LinuxErrorTable, EveryHostErrorMeansForTheGuestWhatItMeantInTheTable) {
    LinuxErrorInit();
    struct Case {
        int host;
        int guest;
    };
    // By name: the guest's values are Linux's; what the table did not know becomes EINVAL.
    const Case cases[] = {
        {0, 0},        {EPERM, 1},      {ECHILD, 10},       {EAGAIN, 11}, {EWOULDBLOCK, 11}, {ENOMEM, 12},
        {EACCES, 13},  {EXDEV, 18},     {ENOSPC, 28},       {EROFS, 30},  {ERANGE, 34},      {ENOSYS, 38},
        {EDEADLK, 22}, {ENOTEMPTY, 22}, {ENAMETOOLONG, 22}, {ELOOP, 22},  {EOVERFLOW, 22},   {EOPNOTSUPP, 22},
        {EDQUOT, 22},  {-1, 22},        {1000, 22},
    };
    for (const Case& c : cases) EXPECT_EQ(LinuxErrorGet(c.host), c.guest) << c.host;
}

TEST(ExportTable, ListsNamesInOrderUpToTheCapacityAndReplacesVolumesOfOneName) {
    LoggerInit("SharedFolderTablesTest", 1);
    // Added from e64 down to e00, so the ascending order checked below cannot come from the order
    // of insertion.
    for (int i = 64; i >= 0; --i) {
        char name[16];
        snprintf(name, sizeof(name), "e%02d", i);
        ExportAdd("/nowhere", name, 0);
    }
    const std::string longName(90, 'z');
    ExportAdd("/nowhere", longName.c_str(), 0);

    // There are 66 exports, e00 to e64 and the long name, so the first listing is cut at its
    // capacity and the second has room for the rest.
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
    // Spaces become underscores, so both volumes map to the same export name and the later path
    // must win.
    ExportDynamicAdd("My Stick", "/media/u/My Stick");
    ExportDynamicAdd("My_Stick", "/media/u/My_Stick");
    const EXPORT* volume = ExportLookup("Dynamic-Volume-My_Stick");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->path, "/media/u/My_Stick");
    EXPECT_EQ(volume->dynamic, 1);
    EXPECT_EQ(volume->writable, 1);
    // Removal converts the name in the same way, so "My Stick" also removes the entry added as
    // "My_Stick". A second removal finds nothing and returns 1.
    EXPECT_EQ(ExportDynamicRemove("My Stick"), 0);
    EXPECT_EQ(ExportLookup("Dynamic-Volume-My_Stick"), nullptr);
    EXPECT_EQ(ExportDynamicRemove("My Stick"), 1);
}

TEST(MountTable, ReadsMountPointsSourcesAndDevicesWithEscapesUndone) {
    // \040 and \134 are octal for a space and a backslash. The second row has two optional fields
    // before the dash and the others none, so the source must be located from the dash, not by a
    // fixed column. The last two rows have no dash and yield no entry.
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
    // "/media/user2/X" begins with the text "/media/u" but lies in another folder, so a plain
    // prefix comparison would be wrong. The root itself, with or without a trailing slash, leaves
    // no name.
    const Case cases[] = {
        {"/media/u/My Stick", "My Stick"}, {"/run/media/u/CARD", "CARD"},    {"/media/u", std::nullopt},
        {"/media/u/", std::nullopt},       {"/media/user2/X", std::nullopt}, {"/mnt/X", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(RemovableMedia::VolumeNameForMountPoint(c.path, roots), c.name) << c.path;
}

TEST(MountTable, TheWatcherReportsDisksAsTheyComeAndGo) {
    // Must be set before the watcher is constructed. It is unset straight afterwards, yet the
    // later steps still count both sources as removable.
    setenv(RemovableMedia::kTestRemovableSourcesVariable, "STICK:CARD", 1);
    std::vector<std::string> events;
    RemovableMedia::Watcher watcher(
        [&](const RemovableMedia::Disk& disk) {
            events.push_back("+" + disk.device + " " + disk.path + " " + std::to_string(disk.removable));
        },
        [&](const RemovableMedia::Disk& disk) { events.push_back("-" + disk.device + " " + disk.path); });
    unsetenv(RemovableMedia::kTestRemovableSourcesVariable);
    const std::string root = "20 1 0:30 / / rw - tmpfs rootfs rw\n";
    const std::string other = "21 20 0:31 / /tmp rw - tmpfs tmp rw\n";
    const std::string stick = "40 20 0:40 / /media/u/My\\040Stick rw - vfat STICK rw\n";
    const std::string card = "41 20 0:41 / /run/media/u/CARD rw - vfat CARD rw\n";
    // Same mount id 40 and path as stick, but device 0:42 instead of 0:40, so an id alone does not
    // identify a mount.
    const std::string stickAgain = "40 20 0:42 / /media/u/My\\040Stick rw - vfat STICK rw\n";
    // A step is a new mount table, or, with a device named, that device leaving udev.
    struct Step {
        std::string table;
        std::vector<std::string> events;
        std::string removedDevice = {};
    };
    // Each row starts from the state the previous one left. After STICK is removed, the table
    // still listing it at 0:40 reports nothing, while 0:42 is reported as new. Event order within
    // a row is compared too.
    const Step steps[] = {
        {root + other, {}},
        {root + other + stick, {"+STICK /media/u/My Stick 1"}},
        {root + stick + other, {}},
        {root + stick + card, {"+CARD /run/media/u/CARD 1"}},
        {root + card, {"-STICK /media/u/My Stick"}},
        // Taken down and put up again between two looks (the mount id came back): both are reported.
        {root + card + stick, {"+STICK /media/u/My Stick 1"}},
        {root + card + stickAgain, {"-STICK /media/u/My Stick", "+STICK /media/u/My Stick 1"}},
        {root, {"-CARD /run/media/u/CARD", "-STICK /media/u/My Stick"}},
        // Pulled while mounted: gone at once, and not again when the mount leaves the table; a new mount is new.
        {root + stick + card, {"+STICK /media/u/My Stick 1", "+CARD /run/media/u/CARD 1"}},
        {"", {"-STICK /media/u/My Stick"}, "STICK"},
        {"", {}, "STICK"},
        {"", {}, "sdz1"},
        {root + stick + card, {}},
        {root + card, {}},
        {root + card + stickAgain, {"+STICK /media/u/My Stick 1"}},
    };
    for (const Step& step : steps) {
        events.clear();
        // An empty device name selects a rescan, so the rows that name a device never pass their
        // empty table to the watcher, which would read as everything being unmounted.
        if (step.removedDevice.empty()) {
            watcher.rescan(step.table);
        } else {
            watcher.deviceRemoved(step.removedDevice);
        }
        EXPECT_EQ(events, step.events) << step.table << step.removedDevice;
    }
}
