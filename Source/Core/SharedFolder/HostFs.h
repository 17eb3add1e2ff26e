#pragma once
// The helper's contact with the host file system. Every path a request names is resolved beneath the export
// directory of its mount: a path that climbs out of it, or a symbolic link that leads out of it (whatever its form),
// reaches nothing and answers EACCES. Results are the guest's error numbers (LinuxErrorGet), never fatal.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Core/SharedFolder/FolderProtocol.h"

inline constexpr int kHostFsNoDescriptor = -1;

// Where a mount's paths start. Paths below are relative to it, "" being the export directory itself.
struct HostFsRoot {
    std::string path;  // the export directory
    dev_t device = 0;  // its file system when the guest mounted it: another one there now means the volume has gone
};

// A place beneath a root, as a request names it: a path below a directory that is held open inside the export (the
// export directory itself when none), so that a request need not walk down from the export directory each time.
// Resolving from base is the same wall as from the export directory, only sooner: what the walk from base refuses
// (a link that climbs above base yet stays inside the export) is walked again from the export directory, along
// the path that fromRoot gives.
struct HostFsPath {
    int base = kHostFsNoDescriptor;
    std::string relative;  // below base ("": base itself)
    std::function<int(std::string* path)> fromRoot;  // the same place below the export directory; 0 or a status
};

// A place given by its path below the export directory.
HostFsPath HostFsPathFromRoot(const std::string& path);
// The place of name (a single component) in the directory at parent.
HostFsPath HostFsPathChild(const HostFsPath& parent, const std::string& name);

// Opens path beneath the root with open flags and mode (O_CLOEXEC added); 0 and the descriptor, or a status.
int HostFsOpen(const HostFsRoot& root, const HostFsPath& path, int flags, mode_t mode, int* descriptor);

// Byte counts of the file system that holds the root.
int HostFsStatfs(const HostFsRoot& root, uint64_t* totalBytes, uint64_t* freeBytes);
// Attributes of what path names, symbolic links followed (beneath the root); the mount id is left alone. When
// directory is given and path names a directory, its O_PATH descriptor is handed out there (else it is set to none),
// unless held says the caller already holds that node's directory open.
int HostFsFileGetAttr(const HostFsRoot& root, const HostFsPath& path, VRX_FOLDER_FATTR* attributes,
                      int* directory = nullptr, const std::function<bool(uint64_t nodeId)>& held = {});
// Attributes of an open host file seen through a mount of root's device.
void HostFsAttributesFromStat(const HostFsRoot& root, const struct stat& status, VRX_FOLDER_FATTR* attributes);
// Mask bit 0: the file gets the attributes' size; other bits do nothing.
int HostFsFileSetAttr(const HostFsRoot& root, const HostFsPath& path, const VRX_FOLDER_FATTR& attributes,
                      uint32_t mask);
// The operations on one name in a directory (the name is a single component).
// Creates a file (mode 0600) unless it exists; an existing file keeps its contents.
int HostFsFileCreate(const HostFsRoot& root, const HostFsPath& parent, const std::string& name);
int HostFsFileRemove(const HostFsRoot& root, const HostFsPath& parent, const std::string& name);
int HostFsDirectoryCreate(const HostFsRoot& root, const HostFsPath& parent, const std::string& name);
int HostFsDirectoryRemove(const HostFsRoot& root, const HostFsPath& parent, const std::string& name);
int HostFsRename(const HostFsRoot& root, const HostFsPath& fromParent, const std::string& fromName,
                 const HostFsPath& toParent, const std::string& toName);

// A node's descriptor: opened again read-write on a writable mount (read-only when that fails), read-only otherwise;
// the previous one is closed first.
int HostFsFileOpen(int* descriptor, const HostFsRoot& root, const HostFsPath& path, bool writable);
int HostFsFileRelease(int* descriptor);
int HostFsFileFSync(int descriptor);
// One read of up to size bytes; what lies beyond the end of the file is left as it was in buffer.
int HostFsFileRead(int descriptor, void* buffer, uint32_t size, uint64_t offset);
// Writes all size bytes or answers why not (a full file system answers ENOSPC even after a partial write).
int HostFsFileWrite(int descriptor, const void* data, uint32_t size, uint64_t offset);

// The text of root and path joined, for the log.
std::string HostFsDisplayPath(const HostFsRoot& root, const std::string& path);
