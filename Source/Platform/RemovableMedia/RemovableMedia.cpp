/*
 * Keeps a list of mounted disks in step with the kernel's mount table and tells two handlers about
 * the differences. run waits on the table and, where there is one, on a udev monitor: a table
 * change is read whole and goes to rescan, a removed block device goes to deviceRemoved. Both work
 * on known_, the mounts already reported, and describe decides which table lines count as disks at
 * all. The handlers are called directly from these methods, on the caller's thread, and known_ has
 * no lock, so the two must not run at the same time on different threads.
 */
#include "Platform/RemovableMedia/RemovableMedia.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Platform/Constants.h"

namespace RemovableMedia {

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blanks, tabs, line ends and backslashes of mount points as '\' and three octal digits.
std::string Unescape(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        // The length test keeps all three digits inside the text; a backslash without them is
        // copied as it is. For "My\040Disk" the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank, and the
        // index skips the digits.
        if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
            IsOctal(text[i + 3])) {
            plain += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

bool ReadWhole(int fd, std::string* text) {
    text->clear();
    // The same descriptor is read again after each change, so every read has to go back to the
    // start. On failure errno is left for the caller, and text may hold a part of the table.
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        text->append(buffer, static_cast<size_t>(n));
    }
}

// The kernel may reuse a mount id after an unmount, so the id alone does not prove that two lines
// mean the same mount. A mount moved to another path differs as well and is treated as one gone
// and one new.
bool SameMount(const MountTableEntry& a, const MountTableEntry& b) {
    return a.id == b.id && a.major == b.major && a.minor == b.minor && a.path == b.path && a.source == b.source;
}

}  // namespace

std::vector<MountTableEntry> ParseMountTable(const std::string& text) {
    std::vector<MountTableEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // The number of optional fields varies, so the source is counted from the "-" and not from
        // the start of the line. In "36 35 8:17 / /media/user/USB rw shared:1 - vfat /dev/sdb1 rw"
        // the path is word 4 and the source stands two after the separator. Splitting at blanks
        // works because blanks within a field are still escaped here.
        const auto separator = std::find(words.begin(), words.end(), "-");
        if (words.size() < 6 || separator == words.end() || words.end() - separator < 3) continue;
        MountTableEntry entry;
        char* end = nullptr;
        entry.id = strtoull(words[0].c_str(), &end, 10);
        if (*end != '\0') continue;
        if (sscanf(words[2].c_str(), "%u:%u", &entry.major, &entry.minor) != 2) continue;
        entry.path = Unescape(words[4]);
        entry.source = Unescape(*(separator + 2));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> MediaRoots() {
    const std::string login = Qor::LoginName();
    return {"/media/" + login, "/run/media/" + login};
}

std::optional<std::string> VolumeNameForMountPoint(const std::string& path, const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        const std::string prefix = root + "/";
        // The prefix ends in '/', so the root "/media/user" gives "USB" for "/media/user/USB" but
        // does not match "/media/user2/USB". The root itself, with or without a final '/', has no
        // name left and gives nothing.
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
            return path.substr(prefix.size());
        }
    }
    return std::nullopt;
}

std::optional<Disk> Watcher::describe(const MountTableEntry& entry) const {
    // Test sources are matched before udev is consulted, so they work without it and with mounts
    // that have no block device.
    if (std::find(testSources_.begin(), testSources_.end(), entry.source) != testSources_.end()) {
        return Disk {entry.source, entry.path, 1};
    }
    // Major number 0 marks file systems without a block device of their own, such as a tmpfs, for
    // which udev has nothing to look up.
    if (udev_ == nullptr || entry.major == 0) return std::nullopt;
    udev_device* device = udev_device_new_from_devnum(udev_, 'b', makedev(entry.major, entry.minor));
    if (device == nullptr) return std::nullopt;
    Disk disk {udev_device_get_sysname(device), entry.path, -1};
    // Partitions take the flag of their disk.
    udev_device* whole = device;
    const char* type = udev_device_get_devtype(device);
    if (type != nullptr && strcmp(type, "partition") == 0) {
        // The parent belongs to the child device and carries no reference of its own, so only
        // device is released below, and not before the attribute has been read.
        whole = udev_device_get_parent_with_subsystem_devtype(device, "block", "disk");
    }
    const char* removable = whole != nullptr ? udev_device_get_sysattr_value(whole, "removable") : nullptr;
    if (removable != nullptr) disk.removable = strcmp(removable, "1") == 0 ? 1 : 0;
    udev_device_unref(device);
    return disk;
}

void Watcher::rescan(const std::string& table) {
    const std::vector<MountTableEntry> entries = ParseMountTable(table);
    std::vector<Known> gone;
    std::vector<Known> kept;
    for (Known& known : known_) {
        const bool present = std::any_of(entries.begin(), entries.end(),
                                         [&](const MountTableEntry& entry) { return SameMount(entry, known.entry); });
        (present ? kept : gone).push_back(std::move(known));
    }
    known_ = std::move(kept);
    for (const Known& known : gone) {
        // A disk that deviceRemoved has already announced is dropped without a second report.
        if (!known.reportedGone) disappeared_(known.disk);
    }
    for (const MountTableEntry& entry : entries) {
        // The search covers entries added earlier in this loop, so a line that occurs twice in the
        // table is reported once.
        const bool seen = std::any_of(known_.begin(), known_.end(),
                                      [&](const Known& known) { return SameMount(entry, known.entry); });
        if (seen) continue;
        const std::optional<Disk> disk = describe(entry);
        // A mount that cannot be described is not remembered, so the next rescan tries it again.
        if (!disk) continue;
        known_.push_back(Known {entry, *disk});
        appeared_(*disk);
    }
}

void Watcher::deviceRemoved(const std::string& device) {
    for (Known& known : known_) {
        if (known.disk.device != device || known.reportedGone) continue;
        // The entry stays in known_ while the mount is still in the table; without it rescan would
        // take the mount for a new one and report it as appeared. The loop goes on because one
        // device may be mounted in several places.
        known.reportedGone = true;
        disappeared_(known.disk);
    }
}

Watcher::Watcher(Handler appeared, Handler disappeared)
    : appeared_(std::move(appeared)), disappeared_(std::move(disappeared)), udev_(udev_new()) {
    if (const char* sources = getenv(kTestRemovableSourcesVariable)) {
        std::istringstream list(sources);
        for (std::string source; std::getline(list, source, ':');) {
            // Empty parts are dropped, so "a::b" gives just "a" and "b".
            if (!source.empty()) testSources_.push_back(source);
        }
    }
}

Watcher::~Watcher() {
    if (udev_ != nullptr) udev_unref(udev_);
}

int Watcher::run() {
    const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (table == -1) return errno;
    // Without udev (a container, say) disks are still found through the mount table; only yanked disks that stay
    // mounted go unnoticed.
    udev_monitor* monitor = udev_ != nullptr ? udev_monitor_new_from_netlink(udev_, "udev") : nullptr;
    // The filter is set before receiving starts, so that events of other subsystems do not wake
    // the loop. If either step fails, the monitor is given up and the table alone is watched.
    if (monitor != nullptr && (udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr) < 0 ||
                               udev_monitor_enable_receiving(monitor) < 0)) {
        udev_monitor_unref(monitor);
        monitor = nullptr;
    }

    std::string text;
    for (;;) {
        if (!ReadWhole(table, &text)) {
            // errno is saved first because the clean-up calls may overwrite it.
            const int error = errno;
            close(table);
            if (monitor != nullptr) udev_monitor_unref(monitor);
            return error;
        }
        // On the first round known_ is empty, so every disk mounted at the start is reported as
        // appeared.
        rescan(text);
        for (;;) {
            // The kernel flags the table with POLLPRI (and POLLERR) whenever a mount comes, goes or changes.
            pollfd entries[2] = {{table, POLLPRI, 0},
                                 {monitor != nullptr ? udev_monitor_get_fd(monitor) : -1, POLLIN, 0}};
            if (poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                close(table);
                if (monitor != nullptr) udev_monitor_unref(monitor);
                return error;
            }
            // poll ignores a negative descriptor and leaves its revents at 0, so a null monitor is
            // not used here. One event is taken per wake-up; further ones keep the descriptor
            // readable and end the next poll at once.
            if (entries[1].revents != 0) {
                if (udev_device* device = udev_monitor_receive_device(monitor)) {
                    const char* action = udev_device_get_action(device);
                    if (action != nullptr && strcmp(action, "remove") == 0) {
                        deviceRemoved(udev_device_get_sysname(device));
                    }
                    udev_device_unref(device);
                }
            }
            // Checked after the udev event: when both arrive together, the removal is reported and
            // marked first, and the rescan that follows does not repeat it. Without a table change
            // the wait simply resumes.
            if (entries[0].revents != 0) break;
        }
    }
}

}  // namespace RemovableMedia
