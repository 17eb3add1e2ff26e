/*
 * Answers questions about running processes from what /proc holds at the moment of the call;
 * nothing is kept between calls, so an answer may be outdated as soon as it returns.
 * ReadExecutable is the base for telling what a process runs: ProgramOf and Runs take the file
 * name from its result, provided Qor::ProductTreeOf accepts the path. List walks the numbered
 * folders and fills each entry through NameOf and ProgramOf, and InstanceProcesses narrows that
 * list by program, owner, liveness and environment. Functions returning int give 0 or an errno
 * value, while their simpler forms turn a failure into an empty string or false.
 */
#include "Platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Platform/Constants.h"
#include "Platform/FileContent.h"

namespace ProcessTable {

namespace {

// A /proc file read whole; false when it cannot be read (the process is gone).
bool ReadProcFile(pid_t pid, const char* leaf, std::string* content) {
    return ReadFileContent("/proc/" + std::to_string(pid) + "/" + leaf, content) == 0;
}

bool ParsePid(const char* text, pid_t* pid) {
    // Turns down what strtol would let through: leading blanks, signs and zeros. An empty string
    // fails too, since its first character is the terminator.
    if (*text < '1' || *text > '9') return false;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    // The whole text has to be digits, so "12ab" fails at 'a'; the upper bound keeps the cast to
    // pid_t from changing the value.
    if (*end != '\0' || value <= 0 || value > 0x7fffffff) return false;
    *pid = static_cast<pid_t>(value);
    return true;
}

// The value of one variable in the process's environment (as it was started); nothing when it has none.
std::optional<std::string> EnvironmentValue(pid_t pid, std::string_view variable) {
    std::string environment;
    if (!ReadProcFile(pid, "environ", &environment)) return std::nullopt;
    for (size_t start = 0, end; (end = environment.find('\0', start)) != std::string::npos; start = end + 1) {
        const std::string_view entry(environment.data() + start, end - start);
        // The length is tested first so that the index of '=' lies inside the entry. Looking for
        // "AB" passes over "ABC=1" and takes "1" from "AB=1"; "AB=" gives an empty value, which is
        // not the same as nullopt.
        if (entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=') {
            return std::string(entry.substr(variable.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

int ReadName(pid_t pid, std::string* name) {
    std::string cmdline;
    if (const int error = ReadFileContent("/proc/" + std::to_string(pid) + "/cmdline", &cmdline); error != 0) {
        return error;
    }
    // Arguments are separated by NUL bytes, so "/usr/bin/foo\0-x\0" gives "/usr/bin/foo" and then
    // the name "foo". An empty command line is no error: the name is empty and the result 0.
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    const size_t slash = argv0.rfind('/');
    *name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    return 0;
}

std::string NameOf(pid_t pid) {
    std::string name;
    return ReadName(pid, &name) == 0 ? name : std::string();
}

int ReadExecutable(pid_t pid, std::string* executable) {
    // ExecutableOf ignores the error value and relies on the string being empty after any failure.
    executable->clear();
    char link[32];
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof(target));
    if (length == -1) return errno;
    // readlink cuts a long target without an error and adds no terminator, so a result that fills
    // the buffer may be incomplete and is refused; the length alone marks the end of the text.
    if (length == 0 || static_cast<size_t>(length) >= sizeof(target)) return ENAMETOOLONG;
    std::string_view file(target, static_cast<size_t>(length));
    // The kernel marks a file that is no longer at its path; the process still runs what it was started as.
    constexpr std::string_view kDeleted = " (deleted)";
    if (file.ends_with(kDeleted)) file.remove_suffix(kDeleted.size());
    executable->assign(file);
    return 0;
}

std::string ExecutableOf(pid_t pid) {
    std::string executable;
    ReadExecutable(pid, &executable);
    return executable;
}

std::string ProgramOf(pid_t pid) {
    const std::string executable = ExecutableOf(pid);
    if (Qor::ProductTreeOf(executable).empty()) return {};
    // Without a '/', rfind gives npos, and adding 1 wraps round to 0, which keeps the whole
    // string.
    return executable.substr(executable.rfind('/') + 1);
}

int Runs(pid_t pid, std::string_view program, bool* runs) {
    *runs = false;
    std::string executable;
    if (const int error = ReadExecutable(pid, &executable); error != 0) {
        // Gone, a zombie or a kernel thread (no executable), or another user's: it runs none of the product's.
        return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM ? 0 : error;
    }
    *runs = !program.empty() && !Qor::ProductTreeOf(executable).empty() &&
            std::string_view(executable).substr(executable.rfind('/') + 1) == program;
    return 0;
}

bool Runs(pid_t pid, std::string_view program) {
    bool runs = false;
    // A look that failed counts as "does not run it" here; callers that must tell the two apart
    // use the other overload.
    return Runs(pid, program, &runs) == 0 && runs;
}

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
        // Only readdir's own errno counts: a process that ended meanwhile leaves ENOENT behind it.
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
        // The name and program are read after the owner, so a process that ends in between still
        // gets an entry, with those strings empty.
        entries->push_back({pid, st.st_uid, NameOf(pid), ProgramOf(pid)});
    }
    closedir(proc);
    // After a readdir failure the entries gathered so far stay in the list beside the error.
    return error;
}

bool ReadStat(pid_t pid, Stat* stat) {
    std::string text;
    if (!ReadProcFile(pid, "stat", &text)) return false;
    // The command name in parentheses may itself hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // Starred conversions skip a field without being counted, so 4 means that the start time, the
    // last one wanted, was reached too. In "7 (a) b) S 1 7 ..." scanning begins after the second
    // ')' and reads state S, parent 1 and group 7.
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

void DumpMemoryMap(pid_t pid, void (*print)(const char* format, ...)) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/maps", static_cast<int>(pid));
    FILE* maps = fopen(path, "re");
    if (maps == nullptr) {
        print("Cannot read %s: %s", path, strerror(errno));
        return;
    }
    char line[512];
    while (fgets(line, sizeof(line), maps) != nullptr) print("%s", line);
    fclose(maps);
}

std::vector<pid_t> InstanceProcesses(std::string_view name) {
    const char* ownRoot = std::getenv(Qor::kTestRendezvousRootVariable);
    std::vector<Entry> entries;
    List(&entries);
    std::vector<pid_t> found;
    for (const Entry& entry : entries) {
        // The cheap comparisons come first, so the stat and environ files are read just for
        // processes that already match by program and owner.
        if (entry.program != name || entry.owner != geteuid() || !IsLive(entry.pid)) continue;
        const std::optional<std::string> root = EnvironmentValue(entry.pid, Qor::kTestRendezvousRootVariable);
        // Either both sides lack the variable or both have it with equal text. With "/tmp/a" here,
        // a process without the variable and one with "/tmp/b" are both passed over.
        if (root.has_value() != (ownRoot != nullptr) || (root && *root != ownRoot)) continue;
        found.push_back(entry.pid);
    }
    return found;
}

}  // namespace ProcessTable
