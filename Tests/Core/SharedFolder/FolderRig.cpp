/*
 * Builds the configuration for a shared-folder helper, starts the helper on the rig's bus and
 * drives it through the folder client. The constructor writes the preferences and GUID first, then
 * starts the helper. Mounting yields a root FID from which walks begin. Descriptor counting stands
 * apart and reads only /proc.
 */
#include "Tests/Core/SharedFolder/FolderRig.h"

#include <dirent.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "Platform/Constants.h"

using namespace TestSupport;

// The text is a Python dict literal, so the comma left after the last entry is legal and no
// entries give an empty dict.
std::string SharedFolderPreferences(const std::vector<std::pair<unsigned, ExportConfig>>& entries) {
    std::ostringstream text;
    text << "{'Guests': {'Android': {'SharedFolder': {";
    for (const auto& [number, entry] : entries) {
        text << "'" << number << "': {'Name': " << PythonLiteral(entry.name) << ", 'Writable': " << entry.writable;
        if (!entry.path.empty()) text << ", 'Path': " << PythonLiteral(entry.path);
        text << "}, ";
    }
    text << "}}}}";
    return text.str();
}

FolderRig::FolderRig(const Sandbox& sandbox, const std::vector<ExportConfig>& exports, const SpawnOptions& options) {
    std::vector<std::pair<unsigned, ExportConfig>> entries;
    // The size is read before the entry is added, so numbers run 0, 1, 2 in export order.
    for (const ExportConfig& entry : exports) entries.emplace_back(static_cast<unsigned>(entries.size()), entry);
    sandbox.writePreferences(SharedFolderPreferences(entries));
    sandbox.writeGuid("folder-test");
    SpawnOptions spawn = options;
    spawn.captureStderr = false;
    // A failed start does not throw; callers must check started().
    started_ = bus_.startHelper(RuntimeProgram(Qor::kSharedFolderProgram), spawn);
}

VRX_FOLDER_FID FolderRig::mount(const std::string& name, bool writable) {
    VRX_FOLDER_FID root {};
    if (const int status = client_.mount(name, writable, &root)) {
        throw std::runtime_error("mount of " + name + " failed with " + std::to_string(status));
    }
    return root;
}

VRX_FOLDER_FID FolderRig::walk(const VRX_FOLDER_FID& from, const std::string& path) {
    VRX_FOLDER_FID current = from;
    std::istringstream parts(path);
    // An empty path returns the starting FID, while "a//b" also looks up an empty name between the
    // two.
    for (std::string part; std::getline(parts, part, '/');) {
        VRX_FOLDER_FATTR attributes {};
        if (const int status = client_.lookup(current, part, &attributes)) {
            throw std::runtime_error("lookup of " + part + " failed with " + std::to_string(status));
        }
        current = attributes.fid;
    }
    return current;
}

size_t DescriptorsBelow(pid_t pid, const std::string& path) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    size_t count = 0;
    DIR* directory = opendir(folder.c_str());
    // Zero can also mean that the process is gone or its folder is unreadable.
    if (directory == nullptr) return 0;
    while (const dirent* entry = readdir(directory)) {
        char target[4096] = {};
        // readlink adds no NUL, so one zeroed byte is kept back; "." and ".." are not links and
        // fail here.
        if (readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target).rfind(path, 0) == 0) {
            ++count;
        }
    }
    closedir(directory);
    return count;
}
