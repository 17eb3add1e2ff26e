#include "Core/SharedFolder/Files.h"

#include <cerrno>
#include <string>

#include "Core/SharedFolder/HostFs.h"
#include "Core/SharedFolder/Mounts.h"
#include "Core/SharedFolder/Unode.h"

namespace {

// The node of a FID on a live mount, or the status that ends the request.
int FindNode(const VRX_FOLDER_FID& fid, UNODE** node) {
    if (const int error = MountCheckAlive(fid.mountId)) return error;
    *node = UnodeLookup(fid);
    return *node == nullptr ? ENOENT : 0;
}

}  // namespace

int FileOpen(const VRX_FOLDER_FID& fid) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    const bool writable = MountCheckWritable(fid.mountId) == 0;
    HostFsPath place;
    if (const int error = HostPlaceFromFid(&place, fid)) return error;
    return HostFsFileOpen(&node->descriptor, MountLookup(fid.mountId)->root, place, writable);
}

int FileRelease(const VRX_FOLDER_FID& fid) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    return HostFsFileRelease(&node->descriptor);
}

int FileFSync(const VRX_FOLDER_FID& fid) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    if (MountCheckWritable(fid.mountId) != 0) return 0;
    return HostFsFileFSync(node->descriptor);
}

int FileRead(const VRX_FOLDER_FID& fid, void* buffer, uint32_t size, uint64_t offset) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    return HostFsFileRead(node->descriptor, buffer, size, offset);
}

int FileWrite(const VRX_FOLDER_FID& fid, const void* data, uint32_t size, uint64_t offset) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    if (const int error = MountCheckWritable(fid.mountId)) return error;
    return HostFsFileWrite(node->descriptor, data, size, offset);
}
