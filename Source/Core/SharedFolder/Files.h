#pragma once
// The guest's open files: each node holds at most one host descriptor, however often the guest opened it (there is
// no open count), and file data moves through it in pieces of at most 4096 bytes.

#include <cstdint>

#include "Core/SharedFolder/FolderProtocol.h"

int FileOpen(const VRX_FOLDER_FID& fid);
int FileRelease(const VRX_FOLDER_FID& fid);
int FileFSync(const VRX_FOLDER_FID& fid);
int FileRead(const VRX_FOLDER_FID& fid, void* buffer, uint32_t size, uint64_t offset);
int FileWrite(const VRX_FOLDER_FID& fid, const void* data, uint32_t size, uint64_t offset);
