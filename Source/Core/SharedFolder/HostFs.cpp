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

// Opens path beneath the root: 0 and the descriptor, or a host errno. Leaving the root is EACCES: the kernel's
// EXDEV would read as a cross-device rename to the guest.
int OpenBeneath(const HostFsRoot& root, const std::string& path, int flags, mode_t mode, int* descriptor) {
    int rootFd = -1;
    if (const int error = OpenRoot(root, &rootFd)) return error;
    open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* relative = path.empty() ? "." : path.c_str();
    long fd = -1;
    int error = 0;
    for (int attempt = 0; attempt < kBeneathRetries; ++attempt) {
        fd = syscall(SYS_openat2, rootFd, relative, &how, sizeof(how));
        error = fd == -1 ? errno : 0;
        if (error != EAGAIN) break;
    }
    close(rootFd);
    if (fd == -1) return error == EXDEV ? EACCES : error;
    *descriptor = static_cast<int>(fd);
    return 0;
}

// The directory that holds the last component of path, opened beneath the root, and that component.
int OpenParent(const HostFsRoot& root, const std::string& path, int* descriptor, std::string* name) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return OpenBeneath(root, parent, O_PATH | O_DIRECTORY, 0, descriptor);
}

}  // namespace

int HostFsOpen(const HostFsRoot& root, const std::string& path, int flags, mode_t mode, int* descriptor) {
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

int HostFsFileGetAttr(const HostFsRoot& root, const std::string& path, VRX_FOLDER_FATTR* attributes) {
    int fd = -1;
    if (const int error = OpenBeneath(root, path, O_PATH, 0, &fd)) return Status(error);
    struct stat status {};
    const int result = fstat(fd, &status);
    const int error = errno;
    close(fd);
    if (result != 0) return Status(error);
    HostFsAttributesFromStat(root, status, attributes);
    return 0;
}

int HostFsFileSetAttr(const HostFsRoot& root, const std::string& path, const VRX_FOLDER_FATTR& attributes,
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

int HostFsFileCreate(const HostFsRoot& root, const std::string& path) {
    int fd = -1;
    if (const int error = OpenBeneath(root, path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600, &fd)) {
        return Status(error);
    }
    close(fd);
    return 0;
}

int HostFsFileRemove(const HostFsRoot& root, const std::string& path) {
    int parent = -1;
    std::string name;
    if (const int error = OpenParent(root, path, &parent, &name)) return Status(error);
    const int result = unlinkat(parent, name.c_str(), 0);
    const int error = errno;
    close(parent);
    return result == 0 ? 0 : Status(error);
}

int HostFsDirectoryCreate(const HostFsRoot& root, const std::string& path) {
    int parent = -1;
    std::string name;
    if (const int error = OpenParent(root, path, &parent, &name)) return Status(error);
    const int result = mkdirat(parent, name.c_str(), 0700);
    const int error = errno;
    close(parent);
    return result == 0 ? 0 : Status(error);
}

int HostFsDirectoryRemove(const HostFsRoot& root, const std::string& path) {
    int parent = -1;
    std::string name;
    if (const int error = OpenParent(root, path, &parent, &name)) return Status(error);
    const int result = unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    const int error = errno;
    close(parent);
    return result == 0 ? 0 : Status(error);
}

int HostFsRename(const HostFsRoot& root, const std::string& from, const std::string& to) {
    int fromParent = -1;
    int toParent = -1;
    std::string fromName;
    std::string toName;
    if (const int error = OpenParent(root, from, &fromParent, &fromName)) return Status(error);
    if (const int error = OpenParent(root, to, &toParent, &toName)) {
        close(fromParent);
        return Status(error);
    }
    const int result = renameat(fromParent, fromName.c_str(), toParent, toName.c_str());
    const int error = errno;
    close(fromParent);
    close(toParent);
    return result == 0 ? 0 : Status(error);
}

int HostFsFileOpen(int* descriptor, const HostFsRoot& root, const std::string& path, bool writable) {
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
