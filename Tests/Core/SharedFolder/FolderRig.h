#pragma once
// A shared-folder helper under test: its exports written into the sandbox's preferences, the helper started on a
// bus rig as the service starts it, and a folder client to talk to it as the guest does.

#include <string>
#include <vector>

#include "Tests/Core/SharedFolder/FolderClient.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

struct ExportConfig {
    std::string name;
    std::string path;
    int writable;
};

// The preferences text for configured exports, entry numbers as given (an entry without a path is written without
// its "Path").
std::string SharedFolderPreferences(const std::vector<std::pair<unsigned, ExportConfig>>& entries);

// How many of a process's descriptors are open on path or below it.
size_t DescriptorsBelow(pid_t pid, const std::string& path);

class FolderRig {
public:
    FolderRig(const TestSupport::Sandbox& sandbox, const std::vector<ExportConfig>& exports,
              const TestSupport::SpawnOptions& options = {});
    bool started() const { return started_; }
    TestSupport::BusRig& bus() { return bus_; }
    FolderClient& client() { return client_; }

    // Mounts an export and returns its root FID; throws on failure.
    VRX_FOLDER_FID mount(const std::string& name, bool writable);
    // Looks a relative path up from a directory, component by component; throws on failure.
    VRX_FOLDER_FID walk(const VRX_FOLDER_FID& from, const std::string& path);

private:
    TestSupport::BusRig bus_;
    FolderClient client_ {bus_};
    bool started_ = false;
};
