#include "Core/SharedFolder/HostFs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "Core/SharedFolder/LinuxError.h"
#include "Core/SharedFolder/NodeId.h"

namespace {

// openat2 reports EAGAIN when a rename or mount elsewhere raced with the walk; it is safe to try again.
constexpr int kBeneathRetries = 16;

int Status(int hostError) { return LinuxErrorGet(hostError); }

// Whether the export directory is still the file system the guest mounted: 0, or a host errno.
int CheckRoot(const HostFsRoot& root) {
    struct stat status {};
    if (stat(root.path.c_str(), &status) != 0) return errno;
    return status.st_dev == root.device ? 0 : EIO;
}

// The export directory, when it is still the file system the guest mounted: 0 and the descriptor, or a host errno.
int OpenRoot(const HostFsRoot& root, int* descriptor) {
    const int fd = open(root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return errno;
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_dev != root.device) {
        close(fd);
        return EIO;
    }
    *descriptor = fd;
    return 0;
}

// openat2 beneath from: the descriptor, or -1 with the host errno in *error.
long OpenBeneathFrom(int from, const std::string& relative, const open_how& how, int* error) {
    const char* name = relative.empty() ? "." : relative.c_str();
    long fd = -1;
    for (int attempt = 0; attempt < kBeneathRetries; ++attempt) {
        fd = syscall(SYS_openat2, from, name, &how, sizeof(how));
        *error = fd == -1 ? errno : 0;
        if (*error != EAGAIN) break;
    }
    return fd;
}

// Opens path beneath the root: 0 and the descriptor, or a host errno. Leaving the root is EACCES: the kernel's
// EXDEV would read as a cross-device rename to the guest. rootChecked: the caller has just made CheckRoot's check.
int OpenBeneath(const HostFsRoot& root, const HostFsPath& path, int flags, mode_t mode, int* descriptor,
                bool rootChecked = false) {
    open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int error = 0;
    long fd = -1;
    if (path.base != kHostFsNoDescriptor) {
        if (!rootChecked && (error = CheckRoot(root)) != 0) return error;
        fd = OpenBeneathFrom(path.base, path.relative, how, &error);
        if (fd == -1 && error == EXDEV && path.fromRoot) {
            // Left the directory it started from: walked again from the export directory, the wall that counts.
            std::string fromRoot;
            if (const int status = path.fromRoot(&fromRoot)) return status;
            int rootFd = -1;
            if ((error = OpenRoot(root, &rootFd)) != 0) return error;
            fd = OpenBeneathFrom(rootFd, fromRoot, how, &error);
            close(rootFd);
        }
    } else {
        int rootFd = -1;
        if ((error = OpenRoot(root, &rootFd)) != 0) return error;
        fd = OpenBeneathFrom(rootFd, path.relative, how, &error);
        close(rootFd);
    }
    if (fd == -1) return error == EXDEV ? EACCES : error;
    *descriptor = static_cast<int>(fd);
    return 0;
}

// The directory of a place, for calls on a name in it: the held descriptor itself when the place is one (then
// *owned stays false), else opened beneath the root. 0 or a host errno.
int OpenDirectory(const HostFsRoot& root, const HostFsPath& place, int* descriptor, bool* owned) {
    *owned = false;
    if (place.base != kHostFsNoDescriptor && place.relative.empty()) {
        if (const int error = CheckRoot(root)) return error;
        *descriptor = place.base;
        return 0;
    }
    *owned = true;
    return OpenBeneath(root, place, O_PATH | O_DIRECTORY, 0, descriptor);
}

// Runs call(directory) on the directory of place and gives back its result (a host errno or 0).
template <typename Call>
int InDirectory(const HostFsRoot& root, const HostFsPath& place, Call call) {
    int directory = -1;
    bool owned = false;
    if (const int error = OpenDirectory(root, place, &directory, &owned)) return error;
    const int error = call(directory);
    if (owned) close(directory);
    return error;
}

}  // namespace

HostFsPath HostFsPathFromRoot(const std::string& path) { return HostFsPath {kHostFsNoDescriptor, path, {}}; }

HostFsPath HostFsPathChild(const HostFsPath& parent, const std::string& name) {
    HostFsPath path {parent.base, parent.relative.empty() ? name : parent.relative + "/" + name, {}};
    if (parent.fromRoot) {
        path.fromRoot = [from = parent.fromRoot, name](std::string* out) {
            if (const int error = from(out)) return error;
            *out = out->empty() ? name : *out + "/" + name;
            return 0;
        };
    }
    return path;
}

int HostFsOpen(const HostFsRoot& root, const HostFsPath& path, int flags, mode_t mode, int* descriptor) {
    return Status(OpenBeneath(root, path, flags, mode, descriptor));
}

int HostFsStatfs(const HostFsRoot& root, uint64_t* totalBytes, uint64_t* freeBytes) {
    int fd = -1;
    if (const int error = OpenRoot(root, &fd)) return Status(error);
    struct statfs status {};
    const int result = fstatfs(fd, &status);
    const int error = errno;
    close(fd);
    if (result != 0) return Status(error);
    *totalBytes = static_cast<uint64_t>(status.f_frsize) * status.f_blocks;
    *freeBytes = static_cast<uint64_t>(status.f_frsize) * status.f_bfree;
    return 0;
}

void HostFsAttributesFromStat(const HostFsRoot& root, const struct stat& status, VRX_FOLDER_FATTR* attributes) {
    attributes->fid.nodeId = NodeIdFromStat(root.device, status);
    attributes->isDirectory = S_ISDIR(status.st_mode) ? 1 : 0;
    attributes->size = static_cast<uint64_t>(status.st_size);
    attributes->modificationTime = static_cast<uint64_t>(status.st_mtim.tv_sec);
    attributes->changeTime = static_cast<uint64_t>(status.st_ctim.tv_sec);
}

int HostFsFileGetAttr(const HostFsRoot& root, const HostFsPath& path, VRX_FOLDER_FATTR* attributes, int* directory,
                      const std::function<bool(uint64_t nodeId)>& held) {
    if (directory != nullptr) *directory = kHostFsNoDescriptor;
    // A single name in a directory held open walks nothing: its own entry, read without following it, is what
    // opening it beneath would reach, unless it is a symbolic link (opened beneath, which decides where it leads) or
    // a directory whose descriptor is wanted and not already held. One call then instead of open, fstat and close.
    const bool single = path.base != kHostFsNoDescriptor && !path.relative.empty() && path.relative != "." &&
                        path.relative != ".." && path.relative.find('/') == std::string::npos;
    if (single) {
        if (const int error = CheckRoot(root)) return Status(error);
        struct stat status {};
        if (fstatat(path.base, path.relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Nothing was followed: a missing name is missing beneath the root as well.
            if (errno == ENOENT) return Status(errno);
        } else if (!S_ISLNK(status.st_mode)) {
            HostFsAttributesFromStat(root, status, attributes);
            if (directory == nullptr || !S_ISDIR(status.st_mode) || (held && held(attributes->fid.nodeId))) return 0;
        }
    }
    int fd = -1;
    if (const int error = OpenBeneath(root, path, O_PATH, 0, &fd, single)) return Status(error);
    struct stat status {};
    const int result = fstat(fd, &status);
    const int error = errno;
    if (result == 0 && directory != nullptr && S_ISDIR(status.st_mode)) {
        *directory = fd;
    } else {
        close(fd);
    }
    if (result != 0) return Status(error);
    HostFsAttributesFromStat(root, status, attributes);
    return 0;
}

int HostFsFileSetAttr(const HostFsRoot& root, const HostFsPath& path, const VRX_FOLDER_FATTR& attributes,
                      uint32_t mask) {
    if ((mask & kFolderSetAttrSize) == 0) return 0;
    if (attributes.size > static_cast<uint64_t>(INT64_MAX)) return Status(EINVAL);
    int fd = -1;
    if (const int error = OpenBeneath(root, path, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0, &fd)) return Status(error);
    const int result = ftruncate(fd, static_cast<off_t>(attributes.size));
    const int error = errno;
    close(fd);
    return result == 0 ? 0 : Status(error);
}

int HostFsFileCreate(const HostFsRoot& root, const HostFsPath& parent, const std::string& name) {
    int fd = -1;
    if (const int error = OpenBeneath(root, HostFsPathChild(parent, name), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600, &fd)) {
        return Status(error);
    }
    close(fd);
    return 0;
}

int HostFsFileRemove(const HostFsRoot& root, const HostFsPath& parent, const std::string& name) {
    return Status(InDirectory(root, parent, [&name](int directory) {
        return unlinkat(directory, name.c_str(), 0) == 0 ? 0 : errno;
    }));
}

int HostFsDirectoryCreate(const HostFsRoot& root, const HostFsPath& parent, const std::string& name) {
    return Status(InDirectory(root, parent, [&name](int directory) {
        return mkdirat(directory, name.c_str(), 0700) == 0 ? 0 : errno;
    }));
}

int HostFsDirectoryRemove(const HostFsRoot& root, const HostFsPath& parent, const std::string& name) {
    return Status(InDirectory(root, parent, [&name](int directory) {
        return unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }));
}

int HostFsRename(const HostFsRoot& root, const HostFsPath& fromParent, const std::string& fromName,
                 const HostFsPath& toParent, const std::string& toName) {
    return Status(InDirectory(root, fromParent, [&](int from) {
        return InDirectory(root, toParent, [&](int to) {
            return renameat(from, fromName.c_str(), to, toName.c_str()) == 0 ? 0 : errno;
        });
    }));
}

int HostFsFileOpen(int* descriptor, const HostFsRoot& root, const HostFsPath& path, bool writable) {
    if (*descriptor != kHostFsNoDescriptor) {
        close(*descriptor);
        *descriptor = kHostFsNoDescriptor;
    }
    // Non-blocking, so that a FIFO in the export cannot stall the event loop.
    constexpr int kFlags = O_NONBLOCK | O_NOCTTY;
    int error = writable ? OpenBeneath(root, path, O_RDWR | kFlags, 0, descriptor) : EROFS;
    if (error != 0) error = OpenBeneath(root, path, O_RDONLY | kFlags, 0, descriptor);
    if (error != 0) *descriptor = kHostFsNoDescriptor;
    return Status(error);
}

int HostFsFileRelease(int* descriptor) {
    if (*descriptor == kHostFsNoDescriptor) return EIO;
    close(*descriptor);
    *descriptor = kHostFsNoDescriptor;
    return 0;
}

int HostFsFileFSync(int descriptor) {
    if (descriptor == kHostFsNoDescriptor) return EIO;
    return fsync(descriptor) == 0 ? 0 : Status(errno);
}

int HostFsFileRead(int descriptor, void* buffer, uint32_t size, uint64_t offset) {
    if (descriptor == kHostFsNoDescriptor) return EIO;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Status(EINVAL);
    return pread(descriptor, buffer, size, static_cast<off_t>(offset)) == -1 ? Status(errno) : 0;
}

int HostFsFileWrite(int descriptor, const void* data, uint32_t size, uint64_t offset) {
    if (descriptor == kHostFsNoDescriptor) return EIO;
    if (offset > static_cast<uint64_t>(INT64_MAX) - size) return Status(EINVAL);
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t done = 0;
    while (done < size) {
        const ssize_t written = pwrite(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (written == -1) {
            if (errno == EINTR) continue;
            return Status(errno);
        }
        // A file system that takes nothing without saying why has no room.
        if (written == 0) return Status(ENOSPC);
        done += static_cast<uint32_t>(written);
    }
    return 0;
}

std::string HostFsDisplayPath(const HostFsRoot& root, const std::string& path) {
    return path.empty() ? root.path : root.path + "/" + path;
}
