#pragma once
// The folders offered to the guest, by name: configured ones for the life of the process, and one dynamic export
// per removable volume while it is present.

#include <cstdint>
#include <string>

#include "Core/SharedFolder/FolderProtocol.h"

struct EXPORT {
    uint32_t id;
    std::string name;
    int dynamic;
    int writable;
    std::string path;
};

// A configured export; every problem with it is fatal.
void ExportAdd(const char* path, const char* name, int writable);
const EXPORT* ExportLookup(const std::string& name);
// The volume's export, writable, replacing an export of the same name.
void ExportDynamicAdd(const std::string& volumeName, const std::string& volumePath);
std::string ExportNameFromVolume(const std::string& volumeName);
// 0 when the volume's export was removed, 1 when there was none.
int ExportDynamicRemove(const std::string& volumeName);
// Fills up to capacity slots in name order.
void ExportListNames(VRX_FOLDER_EXPORT_NAME* names, uint32_t capacity, uint32_t* count);
void ExportDumpInfo();

// Host texts are UTF-8 already: copies the text, 1 on success.
int StringNativeToUtf8(std::string* out, const char* in);
