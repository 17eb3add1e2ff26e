#include "Core/SharedFolder/Unode.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "Core/Shared/Logger.h"
#include "Core/SharedFolder/HostFs.h"
#include "Core/SharedFolder/Mounts.h"

namespace {

struct FidLess {
    bool operator()(const VRX_FOLDER_FID& a, const VRX_FOLDER_FID& b) const { return VRX_FOLDER_FID_LESS(a, b); }
};

std::map<VRX_FOLDER_FID, UNODE, FidLess> UnodeMap;

// The longest relative path handed to the host (its limit counts the terminating NUL).
constexpr size_t kPathLimit = PATH_MAX - 1;

void CloseDescriptor(UNODE& node) {
    if (node.descriptor == kHostFsNoDescriptor) return;
    close(node.descriptor);
    node.descriptor = kHostFsNoDescriptor;
}

char StateLetter(const UNODE& node) {
    if (node.descriptor != kHostFsNoDescriptor) return 'O';
    return node.alive ? ' ' : 'X';
}

int HostPathFromFidInternal(std::string* path, const VRX_FOLDER_FID& fid) {
    const MOUNT* mount = MountLookup(fid.mountId);
    if (mount == nullptr) return ENODEV;
    std::string relative;
    uint64_t current = fid.nodeId;
    for (;;) {
        const UNODE* node = UnodeLookup(VRX_FOLDER_FID {fid.mountId, current});
        if (node == nullptr) return ENOENT;
        if (current == mount->rootFid.nodeId) break;
        relative = relative.empty() ? node->name : node->name + "/" + relative;
        if (relative.size() > kPathLimit) return ENAMETOOLONG;
        current = node->parent;
    }
    *path = relative;
    return 0;
}

// Checks shared by the operations on a name in a parent: the mount is alive (and writable when asked), and the
// host path of the name.
int PrepareNamed(const VRX_FOLDER_FID& parent, const char* name, bool change, std::string* path) {
    if (const int error = MountCheckAlive(parent.mountId)) return error;
    if (change) {
        if (const int error = MountCheckWritable(parent.mountId)) return error;
    }
    return HostPathFromParentFidAndName(path, parent, name);
}

// Reads the attributes of the named node and enters it under its parent.
int EnterNamed(const VRX_FOLDER_FID& parent, const char* name, const std::string& path, VRX_FOLDER_FATTR* attributes) {
    if (const int error = HostFsFileGetAttr(MountLookup(parent.mountId)->root, path, attributes)) return error;
    attributes->fid.mountId = parent.mountId;
    UnodeInsert(*attributes, name, parent.nodeId);
    return 0;
}

}  // namespace

UNODE* UnodeLookup(const VRX_FOLDER_FID& fid) {
    const auto found = UnodeMap.find(fid);
    return found == UnodeMap.end() ? nullptr : &found->second;
}

void UnodeInsert(const VRX_FOLDER_FATTR& attributes, const std::string& name, uint64_t parent) {
    int descriptor = kHostFsNoDescriptor;
    const auto found = UnodeMap.find(attributes.fid);
    if (found != UnodeMap.end()) {
        descriptor = found->second.descriptor;
        UnodeMap.erase(found);
    }
    UnodeMap.emplace(attributes.fid, UNODE {attributes, parent, name, 1, descriptor});
}

void UnodeRemove(const VRX_FOLDER_FID& fid) {
    const auto found = UnodeMap.find(fid);
    if (found == UnodeMap.end()) return;
    CloseDescriptor(found->second);
    UnodeMap.erase(found);
}

void UnodeKillMount(uint32_t mountId) {
    for (auto entry = UnodeMap.lower_bound(VRX_FOLDER_FID {mountId, 0});
         entry != UnodeMap.end() && entry->first.mountId == mountId; ++entry) {
        CloseDescriptor(entry->second);
        entry->second.alive = 0;
    }
}

void UnodePurgeMount(uint32_t mountId) {
    auto entry = UnodeMap.lower_bound(VRX_FOLDER_FID {mountId, 0});
    while (entry != UnodeMap.end() && entry->first.mountId == mountId) {
        UNODE& node = entry->second;
        LoggerPrint("%s: puring %08x:%016llx %016llx %c %c %s", "UnodePurgeMount", mountId,
                    static_cast<unsigned long long>(entry->first.nodeId), static_cast<unsigned long long>(node.parent),
                    node.attributes.isDirectory ? 'D' : 'F', StateLetter(node), node.name.c_str());
        CloseDescriptor(node);
        entry = UnodeMap.erase(entry);
    }
}

int HostPathFromFid(std::string* path, const VRX_FOLDER_FID& fid) { return HostPathFromFidInternal(path, fid); }

int HostPathFromParentFidAndName(std::string* path, const VRX_FOLDER_FID& parent, const char* name) {
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != nullptr) {
        return EINVAL;
    }
    if (strlen(name) > NAME_MAX) return ENAMETOOLONG;
    std::string parentPath;
    if (const int error = HostPathFromFid(&parentPath, parent)) return error;
    *path = parentPath.empty() ? std::string(name) : parentPath + "/" + name;
    return path->size() > kPathLimit ? ENAMETOOLONG : 0;
}

int UnodeGetAttr(const VRX_FOLDER_FID& fid, VRX_FOLDER_FATTR* attributes) {
    if (const int error = MountCheckAlive(fid.mountId)) return error;
    std::string path;
    if (const int error = HostPathFromFid(&path, fid)) return error;
    if (const int error = HostFsFileGetAttr(MountLookup(fid.mountId)->root, path, attributes)) return error;
    attributes->fid.mountId = fid.mountId;
    return 0;
}

int UnodeSetAttr(const VRX_FOLDER_FID& fid, const VRX_FOLDER_FATTR& attributes, uint32_t mask) {
    if (const int error = MountCheckAlive(fid.mountId)) return error;
    if (const int error = MountCheckWritable(fid.mountId)) return error;
    std::string path;
    if (const int error = HostPathFromFid(&path, fid)) return error;
    return HostFsFileSetAttr(MountLookup(fid.mountId)->root, path, attributes, mask);
}

int UnodeLookup(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes) {
    std::string path;
    if (const int error = PrepareNamed(parent, name, false, &path)) return error;
    return EnterNamed(parent, name, path, attributes);
}

int UnodeCreateFile(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes) {
    std::string path;
    if (const int error = PrepareNamed(parent, name, true, &path)) return error;
    if (const int error = HostFsFileCreate(MountLookup(parent.mountId)->root, path)) return error;
    return EnterNamed(parent, name, path, attributes);
}

int UnodeCreateDirectory(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes) {
    std::string path;
    if (const int error = PrepareNamed(parent, name, true, &path)) return error;
    if (const int error = HostFsDirectoryCreate(MountLookup(parent.mountId)->root, path)) return error;
    return EnterNamed(parent, name, path, attributes);
}

int UnodeRemoveFile(const VRX_FOLDER_FID& parent, const char* name) {
    std::string path;
    if (const int error = PrepareNamed(parent, name, true, &path)) return error;
    return HostFsFileRemove(MountLookup(parent.mountId)->root, path);
}

int UnodeRemoveDirectory(const VRX_FOLDER_FID& parent, const char* name) {
    std::string path;
    if (const int error = PrepareNamed(parent, name, true, &path)) return error;
    return HostFsDirectoryRemove(MountLookup(parent.mountId)->root, path);
}

int UnodeRename(const VRX_FOLDER_FID& oldParent, const char* oldName, const VRX_FOLDER_FID& newParent,
                const char* newName) {
    if (oldParent.mountId != newParent.mountId) return EXDEV;
    std::string oldPath;
    std::string newPath;
    if (const int error = PrepareNamed(oldParent, oldName, true, &oldPath)) return error;
    if (const int error = HostPathFromParentFidAndName(&newPath, newParent, newName)) return error;
    if (const int error = HostFsRename(MountLookup(oldParent.mountId)->root, oldPath, newPath)) return error;
    VRX_FOLDER_FATTR attributes {};
    return EnterNamed(newParent, newName, newPath, &attributes);
}

void UnodeDumpFid(const VRX_FOLDER_FID& fid) {
    const UNODE* node = UnodeLookup(fid);
    if (node == nullptr) return;
    std::string path;
    const char* prefix = "";
    for (const UNODE* step = node;;) {
        if (step->parent == step->attributes.fid.nodeId) break;
        path = path.empty() ? step->name : step->name + "/" + path;
        step = UnodeLookup(VRX_FOLDER_FID {fid.mountId, step->parent});
        if (step == nullptr || path.size() > kPathLimit) {
            prefix = "*orphan*";
            break;
        }
    }
    LoggerPrint("        %08x:%016llx %016llx %c %c %s/%s", fid.mountId, static_cast<unsigned long long>(fid.nodeId),
                static_cast<unsigned long long>(node->parent), node->attributes.isDirectory ? 'D' : 'F',
                StateLetter(*node), prefix, path.c_str());
}

void UnodeDumpMount(uint32_t mountId) {
    for (auto entry = UnodeMap.lower_bound(VRX_FOLDER_FID {mountId, 0});
         entry != UnodeMap.end() && entry->first.mountId == mountId; ++entry) {
        UnodeDumpFid(entry->first);
    }
}

void UnodeDumpInfo() {
    LoggerPrint("Unodes:");
    auto entry = UnodeMap.begin();
    while (entry != UnodeMap.end()) {
        const uint32_t mountId = entry->first.mountId;
        LoggerPrint("    %08x", mountId);
        UnodeDumpMount(mountId);
        entry = UnodeMap.upper_bound(VRX_FOLDER_FID {mountId, UINT64_MAX});
    }
}
