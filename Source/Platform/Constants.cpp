/*
 * Computes the paths and names by which the programs find their files and each other. Paths in the
 * home folder go through StandardizePath, which relies on HomeDir; rendezvous paths are joined
 * from RendezvousRoot and mostly LoginName, so programs meet only if both give them the same
 * answer. Most functions just build strings, but MakeCachesFolder also creates and checks a
 * directory. The one state kept between calls is the name in LoginName, guarded by a mutex. The
 * lists of socket paths are meant for SocketPathsTooLong, before a socket is used.
 */
#include "Platform/Constants.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/ProcessTable.h"
#include "Platform/Rendezvous.h"

namespace Qor {

// Ties the header's number to the system's structure: the build stops if sun_path has another
// size.
static_assert(kSocketPathLimit == sizeof(sockaddr_un::sun_path) - 1);

namespace {

// getpwuid_r: helpers look names up from several threads, and getpwuid's static result is shared between them.
struct UserEntry {
    // Do not copy a filled UserEntry: the pointers in the copy's entry would still lead into the
    // first one's buffer.
    passwd entry {};
    char buffer[4096];
    bool found = false;
};

// Filled in place: the entry's strings point into the buffer beside it.
void LookUpEffectiveUser(UserEntry* user) {
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when there is no such user and then leaves result null, so both
    // are tested. An entry too large for the buffer counts as not found.
    user->found =
        getpwuid_r(geteuid(), &user->entry, user->buffer, sizeof(user->buffer), &result) == 0 && result != nullptr;
}

std::string Format(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
    std::string s;
    s.reserve(a.size() + b.size() + c.size() + d.size());
    s.append(a).append(b).append(c).append(d);
    return s;
}

}  // namespace

std::string HomeDir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    UserEntry user;
    LookUpEffectiveUser(&user);
    if (user.found && user.entry.pw_dir != nullptr) return user.entry.pw_dir;
    return "/";
}

std::string LoginName() {
    // The names of the user's files and folders in /tmp follow it: once found, it is kept, so that a look-up that
    // fails later (out of descriptors, say) cannot turn them into other names. Threads that live as long as the
    // process ask for it up to its end: the exit's destructors never take it away.
    static std::mutex lock;
    static auto* const known = new std::optional<std::pair<uid_t, std::string>>;
    const uid_t uid = geteuid();
    const std::lock_guard<std::mutex> held(lock);
    // The name is kept together with its uid, so a process that changes its effective user gets a
    // new look-up.
    if (*known && (*known)->first == uid) return (*known)->second;
    UserEntry user;
    LookUpEffectiveUser(&user);
    // The digits are returned but not kept, so the next call tries the database again.
    if (!user.found || user.entry.pw_name == nullptr || user.entry.pw_name[0] == '\0') return std::to_string(uid);
    known->emplace(uid, user.entry.pw_name);
    return (*known)->second;
}

std::string StandardizePath(std::string_view path) {
    std::string expanded;
    // Only the user's own "~" is expanded; "~name/x" stays a relative path. With a home of
    // /home/u, "~/a/../b//c/" becomes "/home/u/b/c".
    if (path == "~" || path.starts_with("~/")) {
        expanded = HomeDir();
        expanded.append(path.substr(1));
    } else {
        expanded.assign(path);
    }
    const bool absolute = !expanded.empty() && expanded[0] == '/';

    std::vector<std::string_view> parts;
    // The parts are views into expanded, which must stay unchanged until they are joined.
    std::string_view rest(expanded);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        // At the root there is nothing to remove, so "/../x" becomes "/x". A relative path keeps
        // its "..", and "a/../b" stays as it is.
        if (part == ".." && absolute) {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }

    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) result += '/';
        result.append(parts[i]);
    }
    // Only a relative path can end up empty here: "./" becomes ".", while an empty path stays
    // empty.
    if (result.empty()) result = expanded.empty() ? "" : ".";
    return result;
}

std::string LogFilePath(std::string_view fileName) {
    return StandardizePath(Format(kLogFolder, "/", fileName));
}

int MakeCachesFolder(std::string* path) {
    const std::string folder = StandardizePath(kCachesFolder);
    // The parents are ordinary folders of the home (~/Library/Caches); only the last one is private.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    if (error) return error.value();
    int status = Rendezvous::MakePrivateDirectory(folder);
    // A refusal with EACCES is answered by narrowing the mode, then the folder is checked anew
    // instead of being taken as good. If chmod fails, EACCES stands.
    if (status == EACCES && chmod(folder.c_str(), 0700) == 0) status = Rendezvous::CheckPrivateDirectory(folder);
    if (status == 0) *path = folder;
    return status;
}

std::string ProductTreeOf(std::string_view executable) {
    const size_t slash = executable.rfind('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view folder = executable.substr(0, slash);
    const size_t parent = folder.rfind('/');
    if (parent == std::string_view::npos || folder.substr(parent + 1) != kTreeRuntimeFolder) return {};
    // "/opt/q/Runtime/p" gives "/opt/q". In "/Runtime/p" the slash found is the root itself, and
    // cutting there would leave an empty string, which means no tree.
    return parent == 0 ? "/" : std::string(folder.substr(0, parent));
}

std::string ProductTree() { return ProductTreeOf(ProcessTable::ExecutableOf(getpid())); }

std::string RendezvousRoot() {
    const char* root = std::getenv(kTestRendezvousRootVariable);
    // A relative value is ignored, since it would name different places for programs with
    // different working directories.
    if (root != nullptr && root[0] == '/') return root;
    return "/tmp";
}

std::string InstancePrivateDir() { return Format(RendezvousRoot(), "/Qor-Instance-", LoginName(), "-Private"); }

std::string InstanceSocketPath() { return Format(RendezvousRoot(), "/Qor-Instance-", LoginName(), "-Socket"); }

std::string InstancePidFile() { return Format(InstancePrivateDir(), "/", kPidFileName); }

std::string DeviceHelperSocketPath(std::string_view clientName) {
    return Format(InstancePrivateDir(), "/device-helper-", clientName);
}

std::string NetworkRedirectFile(std::string_view protocol, int guestPort) {
    return Format(InstancePrivateDir(), "/network-redirect-", protocol, "-" + std::to_string(guestPort));
}

std::string JobsDir() { return Format(RendezvousRoot(), "/Qor-Jobs-", LoginName()); }

// There is no login name in this path, so all users under the same root share it.
std::string RendererSocketPath() { return Format(RendezvousRoot(), "/vrx-pga-server"); }

std::string FrontendPidFile() { return Format(RendezvousRoot(), "/Qor-Frontend-", LoginName(), "-Pid"); }

std::string FrontendRendezvousPath(std::string_view purpose) {
    return Format(RendezvousRoot(), "/Qor-Frontend-", LoginName(), "-" + std::string(purpose));
}

std::string LauncherHelloName(pid_t servicePid) {
    return "com.tervalonix.Qor.ProcessKal-" + std::to_string(static_cast<unsigned>(servicePid));
}

std::string LauncherForkReplyName(pid_t servicePid, uint32_t cookie) {
    char text[16];
    // The text is a dash, eight digits and the NUL, 10 bytes in all: a cookie of 31 gives
    // "-0000001f".
    snprintf(text, sizeof(text), "-%08" PRIx32, cookie);
    return LauncherHelloName(servicePid) + text;
}

std::vector<std::string> LauncherSocketPaths(pid_t servicePid) {
    const std::string directory = InstancePrivateDir() + "/";
    // Every cookie takes eight digits.
    return {directory + LauncherHelloName(servicePid), directory + LauncherForkReplyName(servicePid, UINT32_MAX)};
}

std::vector<std::string> ServiceSocketPaths(pid_t servicePid) {
    std::vector<std::string> paths = LauncherSocketPaths(servicePid);
    paths.push_back(InstanceSocketPath());
    for (const char* client : kDeviceHelperClients) paths.push_back(DeviceHelperSocketPath(client));
    return paths;
}

std::vector<std::string> DeviceHelperSocketPaths(std::string_view clientName) {
    return {DeviceHelperSocketPath(clientName), InstanceSocketPath()};
}

std::vector<std::string> FrontendSocketPaths() {
    std::vector<std::string> paths;
    for (const char* purpose : kFrontendSockets) paths.push_back(FrontendRendezvousPath(purpose));
    paths.push_back(InstanceSocketPath());
    paths.push_back(RendererSocketPath());
    return paths;
}

std::string SocketPathsTooLong(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // The size is counted in bytes, without the NUL: a path of 107 passes and one of 108 is
        // reported.
        if (path.size() <= kSocketPathLimit) continue;
        return "Cannot use socket path " + path + ": it is " + std::to_string(path.size()) +
               " bytes long, and a socket path holds at most " + std::to_string(kSocketPathLimit);
    }
    return {};
}

}  // namespace Qor
