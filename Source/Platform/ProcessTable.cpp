#include "Platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ProcessTable {

namespace {

// A small /proc file read whole; false when it cannot be opened.
bool ReadProcFile(pid_t pid, const char* leaf, std::string* content) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/%s", static_cast<int>(pid), leaf);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    content->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool ParsePid(const char* text, pid_t* pid) {
    if (*text < '1' || *text > '9') return false;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 0x7fffffff) return false;
    *pid = static_cast<pid_t>(value);
    return true;
}

}  // namespace

std::string NameOf(pid_t pid) {
    std::string cmdline;
    if (!ReadProcFile(pid, "cmdline", &cmdline)) return {};
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    const size_t slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

bool Runs(pid_t pid, std::string_view program) { return !program.empty() && NameOf(pid) == program; }

bool OwnerOf(pid_t pid, uid_t* owner) {
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d", static_cast<int>(pid));
    struct stat st {};
    if (stat(path, &st) != 0) return false;
    *owner = st.st_uid;
    return true;
}

int List(std::vector<Entry>* entries) {
    entries->clear();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return errno;
    int error = 0;
    for (;;) {
        // Only readdir's own failure counts: a process that ends while the table is read leaves ENOENT behind.
        errno = 0;
        const dirent* item = readdir(proc);
        if (item == nullptr) {
            error = errno;
            break;
        }
        pid_t pid = 0;
        if (!ParsePid(item->d_name, &pid)) continue;
        struct stat st {};
        if (fstatat(dirfd(proc), item->d_name, &st, 0) != 0) continue;  // ended meanwhile
        entries->push_back({pid, st.st_uid, NameOf(pid)});
    }
    closedir(proc);
    return error;
}

bool ReadStat(pid_t pid, Stat* stat) {
    std::string text;
    if (!ReadProcFile(pid, "stat", &text)) return false;
    // The command name in parentheses may itself hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int parent = 0, group = 0;
    unsigned long long start = 0;
    // Fields 3 (state), 4 (parent), 5 (group) and 22 (start time).
    if (sscanf(text.c_str() + close + 1, " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &state, &parent, &group, &start) != 4) {
        return false;
    }
    *stat = {state, static_cast<pid_t>(parent), static_cast<pid_t>(group), static_cast<uint64_t>(start)};
    return true;
}

bool IsLive(pid_t pid) {
    Stat stat {};
    return ReadStat(pid, &stat) && stat.state != 'Z' && stat.state != 'X';
}

}  // namespace ProcessTable
