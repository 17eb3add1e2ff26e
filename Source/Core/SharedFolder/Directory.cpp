/*
 * Lists host directories of a mounted share through numeric handles, each standing for one
 * DIRECTORY_ENUM with its stream, position and mount. DirectoryOpen turns a folder id into a path
 * and opens it, DirectoryRead returns one entry per call, and DirectoryRelease closes and forgets
 * the handle. When a mount dies, DirectoryKillMount closes its streams but keeps the handles,
 * which then answer EIO; DirectoryPurgeMount removes them. The map and the handle counter have no
 * lock here, so calls must not overlap.
 */
#include "Core/SharedFolder/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "Core/Shared/Logger.h"
#include "Core/SharedFolder/LinuxError.h"
#include "Core/SharedFolder/Mounts.h"
#include "Core/SharedFolder/Unode.h"

namespace {

std::map<uint32_t, DIRECTORY_ENUM> DirectoryEnumMap;
uint32_t DirectoryEnumCookie = 0;

// The counter may wrap, so 0 and handles still in use are passed over: after 0xFFFFFFFF comes 1 if
// it is free.
uint32_t DirectoryNextHandle() {
    do {
        ++DirectoryEnumCookie;
    } while (DirectoryEnumCookie == 0 || DirectoryEnumMap.count(DirectoryEnumCookie) != 0);
    return DirectoryEnumCookie;
}

void CloseStream(DIRECTORY_ENUM& enumerator) {
    // The stream is already null when a handle is released or purged after its mount was killed.
    if (enumerator.stream == nullptr) return;
    closedir(enumerator.stream);
    enumerator.stream = nullptr;
}

int HostFsDirectoryOpen(DIRECTORY_ENUM& enumerator) {
    int fd = -1;
    if (const int error = HostFsOpen(enumerator.root, HostFsPathFromRoot(enumerator.path), O_RDONLY | O_DIRECTORY, 0,
                                     &fd)) {
        return error;
    }
    enumerator.stream = fdopendir(fd);
    if (enumerator.stream == nullptr) {
        // errno is saved because close may change it. fd is closed here because no stream took it
        // over; otherwise closedir closes it.
        const int error = errno;
        close(fd);
        return LinuxErrorGet(error);
    }
    enumerator.position = 0;
    return 0;
}

// What an entry is: the file it names, symbolic links followed beneath the export; a link that leads nowhere (or out
// of the export) is listed as the link itself, so that it neither ends nor breaks the listing.
int EntryStatus(const DIRECTORY_ENUM& enumerator, const char* name, struct stat* status) {
    // From the listed directory itself; walked from the export directory only when the name leads above it.
    const std::string& listed = enumerator.path;
    // The last member builds the path from the export: "a/b" and "c" give "a/b/c", and in the
    // export directory itself the result is just "c".
    const HostFsPath place {dirfd(enumerator.stream), name, [&listed, name](std::string* path) {
                                *path = listed.empty() ? std::string(name) : listed + "/" + name;
                                return 0;
                            }};
    int fd = -1;
    // O_PATH needs no read permission on the file and does not open a device or pipe for use.
    const int error = HostFsOpen(enumerator.root, place, O_PATH, 0, &fd);
    if (error == 0) {
        const int result = fstat(fd, status);
        const int statError = errno;
        close(fd);
        return result == 0 ? 0 : LinuxErrorGet(statError);
    }
    // Only a symbolic link is excused; for other entries the first error stands.
    if (fstatat(dirfd(enumerator.stream), name, status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status->st_mode)) return 0;
    return error;
}

int HostFsDirectoryRead(DIRECTORY_ENUM& enumerator, uint32_t position, uint32_t* nextPosition, VRX_FOLDER_FID* fid,
                        char* name, size_t nameSize, uint32_t* isDirectory) {
    if (enumerator.stream == nullptr) return EINVAL;
    // Positions count raw entries, "." and ".." included. Reading on from *nextPosition continues
    // the stream; another position starts over, so 3 after 7 rewinds and skips three entries. A
    // position past the end then finds no entry and gives ENOENT.
    if (position != enumerator.position) {
        rewinddir(enumerator.stream);
        for (uint32_t skipped = 0; skipped < position && readdir(enumerator.stream) != nullptr; ++skipped) {
        }
        enumerator.position = position;
    }
    for (;;) {
        const dirent* entry = readdir(enumerator.stream);
        if (entry == nullptr) return ENOENT;
        // Advanced before the checks below, so after an error a retry at the old position no
        // longer matches, rewinds and comes to the same entry again.
        ++enumerator.position;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;

        struct stat status {};
        if (const int error = EntryStatus(enumerator, entry->d_name, &status)) return error;
        const size_t length = strlen(entry->d_name);
        // The terminating zero needs room too: a nameSize of 256 takes names of up to 255 bytes.
        if (length >= nameSize) return EINVAL;
        memcpy(name, entry->d_name, length + 1);
        VRX_FOLDER_FATTR attributes {};
        HostFsAttributesFromStat(enumerator.root, status, &attributes);
        fid->nodeId = attributes.fid.nodeId;
        *isDirectory = attributes.isDirectory;
        *nextPosition = enumerator.position;
        return 0;
    }
}

}  // namespace

int DirectoryOpen(const VRX_FOLDER_FID& fid, uint32_t* handle) {
    // Comes first because the result of MountLookup is dereferenced below.
    if (const int error = MountCheckAlive(fid.mountId)) return error;
    std::string path;
    if (const int error = HostPathFromFid(&path, fid)) return error;
    DIRECTORY_ENUM enumerator {fid.mountId, MountLookup(fid.mountId)->root, path, 1, 0, nullptr};
    // The handle is taken only after this succeeds, so a failed open leaves no entry and *handle
    // unchanged.
    if (const int error = HostFsDirectoryOpen(enumerator)) return error;
    *handle = DirectoryNextHandle();
    DirectoryEnumMap.emplace(*handle, enumerator);
    return 0;
}

int DirectoryRelease(uint32_t handle) {
    const auto found = DirectoryEnumMap.find(handle);
    if (found == DirectoryEnumMap.end()) return EINVAL;
    CloseStream(found->second);
    DirectoryEnumMap.erase(found);
    return 0;
}

// The pointer stays valid while other handles come and go, since std::map does not move its
// entries, but not after this one is released or purged.
DIRECTORY_ENUM* DirectoryEnumLookup(uint32_t handle) {
    const auto found = DirectoryEnumMap.find(handle);
    return found == DirectoryEnumMap.end() ? nullptr : &found->second;
}

int DirectoryRead(uint32_t handle, uint32_t position, uint32_t* nextPosition, VRX_FOLDER_FID* fid, char* name,
                  size_t nameSize, uint32_t* isDirectory) {
    DIRECTORY_ENUM* enumerator = DirectoryEnumLookup(handle);
    if (enumerator == nullptr) return EINVAL;
    if (!enumerator->alive) return EIO;
    fid->mountId = enumerator->mountId;
    return HostFsDirectoryRead(*enumerator, position, nextPosition, fid, name, nameSize, isDirectory);
}

void DirectoryKillMount(uint32_t mountId) {
    for (auto& [handle, enumerator] : DirectoryEnumMap) {
        if (enumerator.mountId != mountId) continue;
        // An open stream would keep the host file system busy.
        CloseStream(enumerator);
        enumerator.alive = 0;
    }
}

void DirectoryPurgeMount(uint32_t mountId) {
    for (auto entry = DirectoryEnumMap.begin(); entry != DirectoryEnumMap.end();) {
        DIRECTORY_ENUM& enumerator = entry->second;
        if (enumerator.mountId != mountId) {
            ++entry;
            continue;
        }
        LoggerPrint("%s: purging %p %s", "DirectoryPurgeMount", static_cast<void*>(&enumerator),
                    HostFsDisplayPath(enumerator.root, enumerator.path).c_str());
        CloseStream(enumerator);
        // erase returns the next entry; the old iterator and the enumerator reference must not be
        // used after it.
        entry = DirectoryEnumMap.erase(entry);
    }
}

void DirectoryDumpInfo() {
    LoggerPrint("Directory:");
    LoggerPrint("    Enumerators:");
    for (const auto& [handle, enumerator] : DirectoryEnumMap) {
        LoggerPrint("        %08x", handle);
        LoggerPrint("            MountId  = %08x", enumerator.mountId);
        LoggerPrint("            HostPath = %s", HostFsDisplayPath(enumerator.root, enumerator.path).c_str());
        LoggerPrint("            Alive    = %d", enumerator.alive);
        LoggerPrint("            Position = %08x", enumerator.position);
    }
}
