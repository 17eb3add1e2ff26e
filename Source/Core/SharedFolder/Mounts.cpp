/*
 * Keeps the table of guest mounts, keyed by mount id, and ties each one to the nodes and
 * directories filed under the same id. Creating a mount turns an export name into a root node on a
 * recorded device; removing or killing one passes its id on to the node and directory tables. A
 * killed mount keeps its entry and answers EIO, while a removed one is no longer found. There is
 * no lock here, so all calls must come from the event loop's thread.
 */
#include "Core/SharedFolder/Mounts.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "Core/Shared/Logger.h"
#include "Core/SharedFolder/Directory.h"
#include "Core/SharedFolder/Exports.h"
#include "Core/SharedFolder/LinuxError.h"
#include "Core/SharedFolder/Unode.h"

namespace {

std::map<uint32_t, MOUNT> MountMap;
// Counts up and is not wound back: a create that fails after taking its number leaves a gap, and
// removing a mount does not free its id.
uint32_t MountCookie = 1;

}  // namespace

int MountCreate(const std::string& exportName, int writable, VRX_FOLDER_FID* rootFid) {
    const EXPORT* entry = ExportLookup(exportName);
    if (entry == nullptr) return ENODEV;
    // A read-only mount of a writable export is fine; only asking for more than the export grants
    // is refused.
    if (writable && !entry->writable) return EACCES;
    const uint32_t mountId = MountCookie++;

    // The configured path is the user's own: symbolic links in it are followed. Everything below it is not.
    struct stat status {};
    if (stat(entry->path.c_str(), &status) != 0) return LinuxErrorGet(errno);
    HostFsRoot root {entry->path, status.st_dev};
    VRX_FOLDER_FATTR attributes {};
    int directory = kHostFsNoDescriptor;
    // Opens the export again and compares its device with the one just recorded, so a volume that
    // changes in between gives EIO. The descriptor received here goes to UnodeInsert below.
    if (const int error = HostFsFileGetAttr(root, HostFsPathFromRoot(""), &attributes, &directory)) return error;
    attributes.fid.mountId = mountId;

    // Both tables are filled only after the last check, so the early returns above have nothing to
    // undo.
    MountMap[mountId] = MOUNT {entry->id, attributes.fid, writable ? 1 : 0, 1, root, entry->dynamic == 0};
    UnodeInsert(attributes, "", attributes.fid.nodeId, directory);
    *rootFid = attributes.fid;
    return 0;
}

int MountRemove(uint32_t mountId) {
    if (MountMap.erase(mountId) == 0) {
        LoggerPrint("%s: mount ID %08x not found", "MountRemove", mountId);
        return ENODEV;
    }
    DirectoryPurgeMount(mountId);
    UnodePurgeMount(mountId);
    return 0;
}

// The pointer stays good while other mounts come and go, but not past the removal of its own
// mount.
MOUNT* MountLookup(uint32_t mountId) {
    const auto found = MountMap.find(mountId);
    return found == MountMap.end() ? nullptr : &found->second;
}

int MountStatfs(uint32_t mountId, uint64_t* totalBytes, uint64_t* freeBytes) {
    // An unknown id leaves here with ENOENT and a dead mount with EIO, before the host is asked
    // anything.
    if (const int error = MountCheckAlive(mountId)) return error;
    const MOUNT* mount = MountLookup(mountId);
    if (mount == nullptr) {
        LoggerPrint("%s: mount ID %08x not found", "MountStatfs", mountId);
        return ENODEV;
    }
    return HostFsStatfs(mount->root, totalBytes, freeBytes);
}

int MountCheckAlive(uint32_t mountId) {
    const MOUNT* mount = MountLookup(mountId);
    if (mount == nullptr) return ENOENT;
    return mount->alive ? 0 : EIO;
}

int MountCheckWritable(uint32_t mountId) {
    const MOUNT* mount = MountLookup(mountId);
    if (mount == nullptr) return ENOENT;
    return mount->writable ? 0 : EROFS;
}

// Compares the text of the path copied at mount time. Entries are marked rather than erased, so
// the guest can still unmount them later.
void MountKillAll(const std::string& path) {
    for (auto& [mountId, mount] : MountMap) {
        if (mount.root.path != path) continue;
        mount.alive = 0;
        UnodeKillMount(mountId);
        DirectoryKillMount(mountId);
    }
}

void MountDumpInfo() {
    LoggerPrint("Mounts:");
    for (const auto& [mountId, mount] : MountMap) {
        LoggerPrint("    %08x", mountId);
        LoggerPrint("        ExportId   = %08x", mount.exportId);
        LoggerPrint("        RootFid    = %08x:%016llx", mount.rootFid.mountId,
                    static_cast<unsigned long long>(mount.rootFid.nodeId));
        LoggerPrint("        Writable   = %d", mount.writable);
        LoggerPrint("        Alive      = %d", mount.alive);
        LoggerPrint("        ExportPath = %s", mount.root.path.c_str());
    }
}
