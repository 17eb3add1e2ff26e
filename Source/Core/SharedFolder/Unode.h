#pragma once
// The nodes the guest knows, by FID: each remembers its name and its parent's node id, so that its host path is
// rebuilt by walking up to the mount's root, never asked of the host by inode. Directories the guest has looked up
// keep an O_PATH descriptor while they are among the most recently used (a bounded cache): a request then starts
// at the nearest such directory above its node instead of at the export directory, under the same wall.

#include <cstdint>
#include <list>
#include <string>

#include "Core/SharedFolder/FolderProtocol.h"
#include "Core/SharedFolder/HostFs.h"

struct UNODE {
    VRX_FOLDER_FATTR attributes;  // as last read; its FID is the key
    uint64_t parent;              // the root node is its own parent
    std::string name;             // empty for the root
    int alive;
    int descriptor;  // the open host file, kHostFsNoDescriptor when none
    int directory = kHostFsNoDescriptor;  // a directory's O_PATH descriptor while it is in the cache
    std::list<VRX_FOLDER_FID>::iterator cacheEntry {};
};

// Directories held open at most.
inline constexpr size_t kUnodeDirectoryCacheSize = 256;

// Host paths are bounded: a name longer than the host's component limit, or a path that grows beyond the host's
// path limit (as one through a cycle of stale parents would), answers ENAMETOOLONG.
UNODE* UnodeLookup(const VRX_FOLDER_FID& fid);
// directory: the node's O_PATH descriptor when it is a directory (taken over), else none.
void UnodeInsert(const VRX_FOLDER_FATTR& attributes, const std::string& name, uint64_t parent,
                 int directory = kHostFsNoDescriptor);
void UnodeRemove(const VRX_FOLDER_FID& fid);
void UnodeKillMount(uint32_t mountId);
void UnodePurgeMount(uint32_t mountId);

// The path relative to the mount's export directory.
int HostPathFromFid(std::string* path, const VRX_FOLDER_FID& fid);
// The node's place for a host call: from the nearest directory above it that is held open (or from itself, when self
// and it is one), else from the export directory.
int HostPlaceFromFid(HostFsPath* place, const VRX_FOLDER_FID& fid, bool self = false);
// Directories held open now.
size_t UnodeDirectoriesHeld();
int HostPathFromParentFidAndName(std::string* path, const VRX_FOLDER_FID& parent, const char* name);

int UnodeGetAttr(const VRX_FOLDER_FID& fid, VRX_FOLDER_FATTR* attributes);
int UnodeSetAttr(const VRX_FOLDER_FID& fid, const VRX_FOLDER_FATTR& attributes, uint32_t mask);
int UnodeLookup(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes);
int UnodeCreateFile(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes);
int UnodeCreateDirectory(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes);
int UnodeRemoveFile(const VRX_FOLDER_FID& parent, const char* name);
int UnodeRemoveDirectory(const VRX_FOLDER_FID& parent, const char* name);
int UnodeRename(const VRX_FOLDER_FID& oldParent, const char* oldName, const VRX_FOLDER_FID& newParent,
                const char* newName);

void UnodeDumpInfo();
void UnodeDumpMount(uint32_t mountId);
void UnodeDumpFid(const VRX_FOLDER_FID& fid);
