#pragma once
// Directory enumerators: the guest opens a directory, reads its entries one per request by position, and releases
// it. Handles are small non-zero numbers; an enumerator whose mount died stays, dead, until it is released.

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/SharedFolder/FolderProtocol.h"
#include "Core/SharedFolder/HostFs.h"

struct DIRECTORY_ENUM {
    uint32_t mountId;
    HostFsRoot root;
    std::string path;  // relative to root
    int alive;
    uint32_t position;  // entries read from the stream since it was opened or moved, "." and ".." included
    DIR* stream;
};

int DirectoryOpen(const VRX_FOLDER_FID& fid, uint32_t* handle);
int DirectoryRelease(uint32_t handle);
int DirectoryRead(uint32_t handle, uint32_t position, uint32_t* nextPosition, VRX_FOLDER_FID* fid, char* name,
                  size_t nameSize, uint32_t* isDirectory);
DIRECTORY_ENUM* DirectoryEnumLookup(uint32_t handle);
void DirectoryKillMount(uint32_t mountId);
void DirectoryPurgeMount(uint32_t mountId);
void DirectoryDumpInfo();
