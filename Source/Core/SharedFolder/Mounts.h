#pragma once
// The guest's mounts of exports, by mount id. A mount keeps its own copy of the export's path, so a later change of
// the export leaves it alone; it stays alive until its volume goes away, and in the table until the guest unmounts.

#include <cstdint>
#include <string>

#include "Core/SharedFolder/FolderProtocol.h"
#include "Core/SharedFolder/HostFs.h"

struct MOUNT {
    uint32_t exportId;
    VRX_FOLDER_FID rootFid;
    int writable;
    int alive;
    HostFsRoot root;  // the export's path at mount time and its file system
    // Whether looked-up directories may be held open: not on a removable volume, which a held descriptor would keep
    // busy when its user unmounts it.
    bool holdsDirectories;
};

int MountCreate(const std::string& exportName, int writable, VRX_FOLDER_FID* rootFid);
int MountRemove(uint32_t mountId);
MOUNT* MountLookup(uint32_t mountId);
int MountStatfs(uint32_t mountId, uint64_t* totalBytes, uint64_t* freeBytes);
// 0, 2 (no such mount) or 5 (dead).
int MountCheckAlive(uint32_t mountId);
// 0, 2 (no such mount) or 30 (read-only mount).
int MountCheckWritable(uint32_t mountId);
// Marks every mount of the path dead and closes what it holds open on the host.
void MountKillAll(const std::string& path);
void MountDumpInfo();
