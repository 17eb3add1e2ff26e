/*
 * Keeps a name-sorted table of the folders on offer. Configured entries are added once and any
 * problem with them is fatal, while entries for volumes come and go under a name derived from the
 * volume's. Both kinds share the table and the id counter, so a lookup by name doesn't care which
 * kind it finds.
 */
#include "Core/SharedFolder/Exports.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Core/Shared/Logger.h"

namespace {

std::map<std::string, EXPORT> ExportMap;
// Next id to hand out. Removing an export doesn't give its id back, so a volume that returns gets
// a new one.
uint32_t ExportCookie = 1;

}  // namespace

int StringNativeToUtf8(std::string* out, const char* in) {
    out->assign(in);
    return 1;
}

void ExportAdd(const char* path, const char* name, int writable) {
    if (strchr(name, ' ') != nullptr) LoggerDie("Bad export name '%s'", name);
    EXPORT entry {};
    if (!StringNativeToUtf8(&entry.name, name)) LoggerDie("Cannot convert export name %s", name);
    if (ExportMap.count(entry.name) != 0) LoggerDie("Export map already includes %s", name);
    if (!StringNativeToUtf8(&entry.path, path)) LoggerDie("Cannot convert export path %s", path);
    entry.id = ExportCookie++;
    entry.dynamic = 0;
    entry.writable = writable;
    ExportMap[entry.name] = entry;
}

// The pointer leads into the map: it survives other insertions and removals, but dies when this
// entry is erased.
const EXPORT* ExportLookup(const std::string& name) {
    const auto found = ExportMap.find(name);
    return found == ExportMap.end() ? nullptr : &found->second;
}

std::string ExportNameFromVolume(const std::string& volumeName) {
    std::string name = "Dynamic-Volume-" + volumeName;
    for (char& c : name) {
        // Volume "MY DISK" becomes "Dynamic-Volume-MY_DISK". Adding and removing both go through
        // here, so they agree on the key.
        if (c == ' ') c = '_';
    }
    return name;
}

void ExportDynamicAdd(const std::string& volumeName, const std::string& volumePath) {
    EXPORT entry {ExportCookie++, ExportNameFromVolume(volumeName), 1, 1, volumePath};
    ExportMap[entry.name] = entry;
}

int ExportDynamicRemove(const std::string& volumeName) {
    const std::string name = ExportNameFromVolume(volumeName);
    if (ExportMap.erase(name) == 0) {
        LoggerPrint("%s: dynamic export '%s' does not exist", "ExportDynamicRemove", name.c_str());
        return 1;
    }
    return 0;
}

void ExportListNames(VRX_FOLDER_EXPORT_NAME* names, uint32_t capacity, uint32_t* count) {
    uint32_t filled = 0;
    for (const auto& [name, entry] : ExportMap) {
        // Names past capacity are left out without notice.
        if (filled == capacity) break;
        memset(names[filled].name, 0, sizeof(names[filled].name));
        memcpy(names[filled].name, name.data(), std::min(name.size(), sizeof(names[filled].name)));
        ++filled;
    }
    *count = filled;
}

void ExportDumpInfo() {
    LoggerPrint("Exports:");
    for (const auto& [name, entry] : ExportMap) {
        LoggerPrint("    %s", name.c_str());
        LoggerPrint("        ExportId = %08x", entry.id);
        LoggerPrint("        Name     = %s", entry.name.c_str());
        LoggerPrint("        Writable = %d", entry.writable);
        LoggerPrint("        Dynamic  = %d", entry.dynamic);
        LoggerPrint("        Path     = %s", entry.path.c_str());
    }
}
