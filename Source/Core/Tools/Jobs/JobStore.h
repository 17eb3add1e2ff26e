#pragma once
// The job layer's operations, as the command's verbs use them: load and unload job files, start and stop a job by
// label, and what is loaded and running. The user's jobs directory is locked for the lifetime of a Store, so
// every operation sees and leaves a consistent state, and a label never gets a second run while one runs.
//
// Jobs stay loaded until they are unloaded or the machine restarts. The first use after a restart loads every job
// file of "~/Library/LaunchAgents" that is not disabled, as a login would.

#include <memory>
#include <string>
#include <vector>

#include "Core/Tools/Jobs/JobDefinition.h"
#include "Core/Tools/Jobs/JobDirectory.h"

namespace Jobs {

class Store {
public:
    // create: make the directory (and start the session) when it does not exist yet. Null with the reason when
    // the directory cannot be made, is not private to the user, or (without create) is missing.
    static std::unique_ptr<Store> Open(bool create, std::string* error);

    // force: load the job even when its file says Disabled. A job that runs at load is started; a periodic one
    // gets the scheduler going.
    bool Load(const std::string& jobFile, bool force, std::string* error);
    // Stops the job (SIGTERM) if it runs and forgets it.
    bool Unload(const std::string& jobFile, std::string* error);
    // Nothing happens when the job already runs.
    bool Start(const std::string& label, std::string* error);
    // SIGTERM to the job's process if it runs.
    bool Stop(const std::string& label, std::string* error);

    std::vector<std::string> Labels() const;
    // False when no job of that label is loaded.
    bool Find(const std::string& label, JobDefinition* job, RunRecord* run) const;

    const std::string& directory() const { return directory_; }

private:
    explicit Store(const std::string& directory) : directory_(directory), lock_(directory) {}
    void StartSession();

    std::string directory_;
    DirectoryLock lock_;
};

}  // namespace Jobs
