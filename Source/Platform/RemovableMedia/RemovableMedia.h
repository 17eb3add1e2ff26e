#pragma once
// Removable media on Linux: the desktop mounts them under the user's media folders ("/media/<login>/<label>" or
// "/run/media/<login>/<label>"), and the mount table says when they come and go. The watcher reports every mount
// of a block device (or of a source that the test setting names) as it appears and as it disappears, with the
// device's removable flag from udev. There is no asking before an unmount: a mount is reported gone once it has
// left the table (a lazy unmount leaves the table at once), or once its disk has left udev.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct udev;

namespace RemovableMedia {

// Mount sources (separated by ':') that stand for removable disks named after themselves (tests only: a tmpfs has
// no disk to carry the flag).
inline constexpr char kTestRemovableSourcesVariable[] = "QOR_TEST_REMOVABLE_SOURCES";

// One line of the mount table (/proc/self/mountinfo), escapes undone.
struct MountTableEntry {
    uint64_t id = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string path;    // mount point
    std::string source;  // mount source ("/dev/sdb1", a tmpfs's name)
};

// The lines that parse; others are skipped.
std::vector<MountTableEntry> ParseMountTable(const std::string& text);

// A mounted disk as the watcher reports it.
struct Disk {
    std::string device;  // kernel name of the block device ("sdb1"), or the source named by the test setting
    std::string path;    // mount point
    int removable = -1;  // 1 or 0; -1 when the device has no such flag
};

// "/media/<login>" and "/run/media/<login>".
std::vector<std::string> MediaRoots();

// The part of path after one of the media roots and its "/", or nothing when path lies under none of them.
std::optional<std::string> VolumeNameForMountPoint(const std::string& path, const std::vector<std::string>& roots);

class Watcher {
public:
    using Handler = std::function<void(const Disk&)>;
    Watcher(Handler appeared, Handler disappeared);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Reports the disks mounted now as appeared, then every change as it happens. Returns only when the mount table
    // cannot be watched, with the errno value.
    int run();
    // Reports what changed since the last table: the disks gone, then the disks new (a mount taken down and put up
    // again between two looks is both).
    void rescan(const std::string& table);
    // Reports the mounts of a block device that has left udev (a disk pulled while mounted) as gone; their later
    // leaving of the mount table is not reported again.
    void deviceRemoved(const std::string& device);

private:
    struct Known {
        MountTableEntry entry;
        Disk disk;
        bool reportedGone = false;
    };
    std::optional<Disk> describe(const MountTableEntry& entry) const;

    Handler appeared_;
    Handler disappeared_;
    std::vector<Known> known_;
    std::vector<std::string> testSources_;
    ::udev* udev_ = nullptr;
};

}  // namespace RemovableMedia
