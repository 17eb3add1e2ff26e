#include "Core/Tools/Jobs/JobStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "Core/Shared/PlistPath.h"
#include "Core/Tools/Jobs/JobLauncher.h"
#include "Core/Tools/Jobs/JobScheduler.h"
#include "Platform/Constants.h"
#include "Platform/FileContent.h"
#include "Platform/Rendezvous.h"

namespace Jobs {

namespace {

constexpr char kJobSuffix[] = ".job";
constexpr char kSourceSuffix[] = ".source";
constexpr char kRunSuffix[] = ".run";

// The names in the directory open at fd that end with suffix (and do not start with "."), without the suffix.
std::vector<std::string> NamesWithSuffix(int fd, const std::string& suffix) {
    std::vector<std::string> names;
    const int listing = dup(fd);
    DIR* dir = listing == -1 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        if (listing != -1) close(listing);
        return names;
    }
    rewinddir(dir);  // the copy shares its position with fd
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > suffix.size() && name.ends_with(suffix) && name[0] != '.') {
            names.push_back(name.substr(0, name.size() - suffix.size()));
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> NamesWithSuffix(const std::string& directory, const std::string& suffix) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return {};
    std::vector<std::string> names = NamesWithSuffix(fd, suffix);
    close(fd);
    return names;
}

bool ReadLoaded(const std::string& directory, const std::string& label, JobDefinition* job) {
    plist_t root = nullptr;
    std::string ignored;
    if (!ReadJobFile(JobFilePath(directory, label), job, &root, &ignored)) return false;
    plist_free(root);
    return true;
}

// What names a job file whatever path reached it: its absolute path with every link resolved; empty when it has
// none (the file is gone).
std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

std::unique_ptr<Store> Store::Open(bool create, std::string* error) {
    const std::string directory = Qor::JobsDir();
    const int status = create ? Rendezvous::MakePrivateDirectory(directory)
                              : Rendezvous::CheckPrivateDirectory(directory);
    if (status != 0) {
        *error = "cannot use the jobs directory " + directory + ": " + strerror(status);
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(directory));
    if (store->lock_.failed()) {
        *error = "cannot lock the jobs directory " + directory + ": " + strerror(store->lock_.error());
        return nullptr;
    }
    if (create) store->StartSession();
    return store;
}

void Store::StartSession() {
    const std::string marker = directory_ + "/session";
    const std::string boot = BootId();
    char current[64] = {};
    if (FILE* file = fopen(marker.c_str(), "re")) {
        const size_t n = fread(current, 1, sizeof(current) - 1, file);
        current[n] = '\0';
        fclose(file);
    }
    if (boot == current) return;
    // Whatever an earlier boot left behind was loaded and ran in a session that is over. It is removed beneath the
    // directory as it was checked, never through a path that could lead elsewhere meanwhile.
    int fd = -1;
    if (Rendezvous::OpenPrivateDirectory(directory_, &fd) != 0) return;
    for (const char* suffix : {kJobSuffix, kSourceSuffix, kRunSuffix}) {
        for (const std::string& label : NamesWithSuffix(fd, suffix)) unlinkat(fd, (label + suffix).c_str(), 0);
    }
    close(fd);
    ReplaceFile(marker, boot);

    const std::string agents = Qor::StandardizePath(Qor::kLaunchAgentsFolder);
    for (const std::string& name : NamesWithSuffix(agents, ".plist")) {
        std::string ignored;
        Load(agents + "/" + name + ".plist", false, &ignored);
    }
}

bool Store::Load(const std::string& jobFile, bool force, std::string* error) {
    JobDefinition job;
    plist_t root = nullptr;
    if (!ReadJobFile(jobFile, &job, &root, error)) {
        *error = jobFile + ": " + *error;
        return false;
    }
    const std::string content = PlistSerialize(root, false);
    plist_free(root);

    if (job.disabled && !force) {
        *error = jobFile + ": the job is disabled";
        return false;
    }
    const std::string source = CanonicalPath(jobFile);
    if (access(JobFilePath(directory_, job.label).c_str(), F_OK) == 0) {
        // Loading the job's own file again changes nothing, as with launchd: the first use after a restart may have
        // loaded it from the launch agents folder just before this verb. Another file of that label is refused.
        std::string loadedFrom;
        ReadFileContent(SourceRecordPath(directory_, job.label), &loadedFrom);
        if (!source.empty() && source == loadedFrom) return true;
        *error = job.label + ": a job of this label is loaded already";
        return false;
    }
    if (content.empty() || !ReplaceFile(SourceRecordPath(directory_, job.label), source) ||
        !ReplaceFile(JobFilePath(directory_, job.label), content)) {
        *error = job.label + ": cannot record the job: " + strerror(errno);
        return false;
    }
    if (job.startInterval > 0) EnsureScheduler(directory_);
    return !job.runAtLoad || Start(job.label, error);
}

bool Store::Unload(const std::string& jobFile, std::string* error) {
    JobDefinition job;
    plist_t root = nullptr;
    if (!ReadJobFile(jobFile, &job, &root, error)) {
        *error = jobFile + ": " + *error;
        return false;
    }
    plist_free(root);
    if (unlink(JobFilePath(directory_, job.label).c_str()) != 0) {
        *error = job.label + ": no job of this label is loaded";
        return false;
    }
    unlink(SourceRecordPath(directory_, job.label).c_str());
    // The run record stays: while the stopped run is still ending, a new start must not begin a second one.
    SignalRun(ReadRunRecord(directory_, job.label), SIGTERM);
    return true;
}

bool Store::Start(const std::string& label, std::string* error) {
    JobDefinition job;
    if (!IsValidLabel(label) || !ReadLoaded(directory_, label, &job)) {
        *error = label + ": no job of this label is loaded";
        return false;
    }
    if (IsRunning(ReadRunRecord(directory_, label))) return true;
    if (!Launch(directory_, job, error)) {
        *error = label + ": " + *error;
        return false;
    }
    return true;
}

bool Store::Stop(const std::string& label, std::string* error) {
    JobDefinition job;
    RunRecord run;
    if (!Find(label, &job, &run)) {
        *error = label + ": no job of this label is loaded";
        return false;
    }
    SignalRun(run, SIGTERM);
    return true;
}

std::vector<std::string> Store::Labels() const { return NamesWithSuffix(directory_, kJobSuffix); }

bool Store::Find(const std::string& label, JobDefinition* job, RunRecord* run) const {
    if (!IsValidLabel(label) || !ReadLoaded(directory_, label, job)) return false;
    *run = ReadRunRecord(directory_, label);
    return true;
}

}  // namespace Jobs
