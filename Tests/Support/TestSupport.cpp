/*
 * Gives tests a private home folder, child processes with captured output, and waits that end at a
 * deadline. A Sandbox points HOME and the rendezvous variable at a new temporary folder, which its
 * destructor removes, or the exit handler when the stack is not unwound. Spawn returns a Child
 * that owns the process, its pidfd and the read ends of its pipes; WaitExit reaps it, and Dispose
 * kills what has not been reaped and closes the rest. The file waits arm inotify before they look,
 * so that a change between the look and the wait is not lost. Preferences must be written before
 * the service that reads them is started.
 */
#include "Tests/Support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Platform/Constants.h"
#include "Platform/ProcessSpawn.h"

namespace TestSupport {

namespace {

// Returns a copy, which outlives later changes of the variable, and keeps an unset variable apart
// from an empty one.
std::optional<std::string> GetEnv(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A variable that was unset becomes unset again rather than empty.
void RestoreEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// Sets perms on the last folder only; folders made on the way to it keep the mode that the umask
// leaves them.
void MakeDirs(const std::string& path, std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, perms);
}

// Returns -1 with errno set on failure. The descriptor polls readable once the process has ended,
// which the waits below rely on.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Milliseconds left until deadline, at least 0.
int Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so a deadline that has passed gives 0,
    // which only looks.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The folders to remove at exit, with the process that made each: a forked child exits through the same handlers.
struct ExitRemovals {
    std::mutex lock;
    std::map<std::string, pid_t> folders;
};

ExitRemovals& Removals() {
    // Never destroyed: the exit handler runs after the static objects have gone.
    static ExitRemovals& removals = *new ExitRemovals;
    return removals;
}

// A forked child inherits the map with its parent's entries. If process 100 registered a folder
// and its child 101 exits, 100 differs from 101 and the folder stays.
void RemoveFoldersOfThisProcess() {
    ExitRemovals& removals = Removals();
    std::lock_guard<std::mutex> hold(removals.lock);
    for (const auto& [folder, owner] : removals.folders) {
        if (owner == getpid()) RemoveTree(folder);
    }
    removals.folders.clear();
}

}  // namespace

// The handler is registered once, however many folders follow, and a forked child inherits the
// registration. Registering a path again makes the calling process its owner.
void RemoveAtExit(const std::string& path) {
    static std::once_flag registered;
    std::call_once(registered, [] { atexit(RemoveFoldersOfThisProcess); });
    ExitRemovals& removals = Removals();
    std::lock_guard<std::mutex> hold(removals.lock);
    removals.folders[path] = getpid();
}

// For a folder that is already removed, so that a later one of the same name is not deleted at
// exit. An unknown path changes nothing.
void ForgetAtExit(const std::string& path) {
    ExitRemovals& removals = Removals();
    std::lock_guard<std::mutex> hold(removals.lock);
    removals.folders.erase(path);
}

// Turns text into a single-quoted Python string: it's becomes 'it\'s'. A line feed is written as
// an escape because such a literal cannot run over two lines.
std::string PythonLiteral(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// Builds the Python dictionary that WritePlist evaluates. inboundRules and moreAndroidItems go in
// unquoted, as Python source: the first must be a whole expression, while the second may be empty,
// since Python allows a comma before the closing brace.
std::string TestGuestPreferences(const TestGuest& guest) {
    return "{'Version': " + PythonLiteral(guest.version) + ", 'RuntimeDir': " + PythonLiteral(guest.runtimeDir) +
           ", 'Guests': {'Android': {'Memory': " + std::to_string(guest.memory) +
           ", 'Kernel': " + PythonLiteral(guest.kernel) + ", 'Initrd': " + PythonLiteral(guest.initrd) +
           ", 'BootParameters': " + PythonLiteral(guest.bootParameters) +
           ", 'FrameBuffer': {'0': {'Width': 320, 'Height': 200, 'Depth': 16}}, "
           "'Network': {'0': {'InboundRules': " + guest.inboundRules + "}}, " + guest.moreAndroidItems + "}}}";
}

namespace {

// Where a new sandbox goes: /tmp, but in the child of a death test (GoogleTest's threadsafe style runs the test again
// in a new process, which the product's fatal path ends with _exit, past every exit handler) inside the sandbox of
// the test that started it, whose HOME the child inherits and which removes the child's with its own.
std::string SandboxParent() {
    const char* home = getenv("HOME");
    if (GTEST_FLAG_GET(internal_run_death_test).empty() || home == nullptr) return "/tmp";
    const std::filesystem::path path(home);
    // Accepts only a HOME of the form /tmp/qor-test-XXXXXX/home whose sandbox still exists. The
    // home of a sandbox nested in another is one level too deep, so it falls back to /tmp.
    if (path.filename() != "home" || path.parent_path().parent_path() != "/tmp" ||
        path.parent_path().filename().string().rfind("qor-test-", 0) != 0 || !FileExists(path.parent_path()))
        return "/tmp";
    return path.parent_path().string();
}

}  // namespace

Sandbox::Sandbox() {
    std::string pattern = SandboxParent() + "/qor-test-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so pattern holds the real name afterwards.
    // The folder is open to its owner alone.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    owner_ = getpid();
    // Registered before the steps that may throw: the destructor does not run for a half-built
    // object, so the exit handler must remove the folder.
    RemoveAtExit(root_);
    home_ = root_ + "/home";
    rendezvous_ = root_ + "/rv";
    MakeDirs(home_ + "/Library/Logs/Tervalonix Orvanta");
    MakeDirs(home_ + "/Library/Preferences");
    MakeDirs(rendezvous_);
    // Read before the variables are overwritten, so that nested sandboxes, destroyed in reverse
    // order, each bring back the values of the one around them.
    savedHome_ = GetEnv("HOME");
    savedRendezvous_ = GetEnv(Qor::kTestRendezvousRootVariable);
    setenv("HOME", home_.c_str(), 1);
    setenv(Qor::kTestRendezvousRootVariable, rendezvous_.c_str(), 1);
}

Sandbox::~Sandbox() {
    RestoreEnv("HOME", savedHome_);
    RestoreEnv(Qor::kTestRendezvousRootVariable, savedRendezvous_);
    // A forked child that destroys its copy puts back only its own environment; removing the
    // folder would take it from the parent.
    if (getpid() != owner_) return;
    RemoveTree(root_);
    ForgetAtExit(root_);
}

// Gives the root mode 0711, so that other users can pass through it without listing it, and the
// rendezvous folder 1777, where the sticky bit keeps them from removing each other's files.
void Sandbox::openRendezvousToEveryone() const {
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
    std::filesystem::permissions(rendezvous_, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
}

// Sets to 0 the kernel settings that restrict opening or following others' files in sticky
// folders. They hold for the whole system, so only the changed ones are saved for the destructor;
// a setting that is absent, already 0 or not writable is passed over.
StickyFolderProtectionsOff::StickyFolderProtectionsOff() {
    for (const char* name : {"protected_fifos", "protected_regular", "protected_symlinks"}) {
        const std::string path = std::string("/proc/sys/fs/") + name;
        std::string value = ReadFile(path);
        if (value.empty() || value == "0\n" || access(path.c_str(), W_OK) != 0) continue;
        // The temporary stream is flushed and closed at the end of the statement, so the setting
        // is in force before the next step.
        std::ofstream(path) << "0\n";
        saved_.emplace_back(path, value);
    }
}

StickyFolderProtectionsOff::~StickyFolderProtectionsOff() {
    for (const auto& [path, value] : saved_) std::ofstream(path) << value;
}

std::string Sandbox::logFolder() const { return home_ + "/Library/Logs/Tervalonix Orvanta"; }
std::string Sandbox::coreLog() const { return logFolder() + "/Core.log"; }
std::string Sandbox::preferencesFile() const { return home_ + "/Library/Preferences/com.Tervalonix.Orvanta.plist"; }
std::string Sandbox::guidFile() const { return home_ + "/Library/Preferences/com.Tervalonix.Orvanta.Guid.plist"; }

void Sandbox::writePreferences(const std::string& dictLiteral, bool binary) const {
    WritePlist(preferencesFile(), dictLiteral, binary);
}

void Sandbox::writeGuid(const std::string& guid, bool binary) const {
    WritePlist(guidFile(), "{'UserGuid': " + PythonLiteral(guid) + "}", binary);
}

// The literal is a Python expression, evaluated by the interpreter, so it can hold whatever
// plistlib can store. Path and literal travel as arguments and need no quoting for the script.
void WritePlist(const std::string& path, const std::string& literal, bool binary) {
    const RunResult result = RunPython(
        "import plistlib, sys\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    plistlib.dump(eval(sys.argv[2]), f, fmt=plistlib.FMT_BINARY if sys.argv[3] == '1' else plistlib.FMT_XML)\n",
        {path, literal, binary ? "1" : "0"});
    if (result.status != 0) throw std::runtime_error("plistlib failed: " + result.err);
}

// Gives an empty string for a file that cannot be opened, as for an empty one, which lets the
// waits poll a file not yet made. It reads to the end instead of asking for the size, which /proc
// files report as 0.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The mode counts only when the file is created, and the umask is taken from it; an existing file
// keeps its own.
void WriteFile(const std::string& path, const std::string& content, int mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd == -1) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// Looks at the path itself, so a symbolic link whose target is gone still exists.
bool FileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Links inside the tree are removed, not followed. A missing path is no error.
void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The source is left with -1 in each field, so that a process or descriptor has a single owner and
// is disposed of once.
Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd(std::exchange(other.pidfd, -1)),
      stdoutFd(std::exchange(other.stdoutFd, -1)),
      stderrFd(std::exchange(other.stderrFd, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held until now is killed and reaped first, or nothing would own it any more.
        // The self-check keeps an assignment to itself from doing that.
        Dispose(*this);
        pid = std::exchange(other.pid, -1);
        pidfd = std::exchange(other.pidfd, -1);
        stdoutFd = std::exchange(other.stdoutFd, -1);
        stderrFd = std::exchange(other.stderrFd, -1);
    }
    return *this;
}

Child::~Child() { Dispose(*this); }

namespace {

// A program as another user: what the start primitive cannot do, so forked here, with the child doing only what is
// safe after a fork in a threaded process before it executes the program.
pid_t StartAsUser(const std::vector<std::string>& argv, const SpawnOptions& options, const int out[2],
                  const int err[2]) {
    // Prepared before the fork: the child must not allocate, because another thread may have held
    // the allocator's lock at that moment. The pointer arrays refer to these strings, which must
    // not change before execve.
    std::vector<std::string> envStrings =
        ProcessSpawn::EnvironmentWith({options.environment.begin(), options.environment.end()});
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == -1) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const uid_t user = *options.user;
        // Groups go first and the user last, because a process that has given up root may no
        // longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) {
            _exit(126);
        }
        if (options.stdinFd != -1) dup2(options.stdinFd, STDIN_FILENO);
        // The copy that dup2 makes stays open across execve, while the close-on-exec pipe ends
        // close.
        if (out[1] != -1) dup2(out[1], STDOUT_FILENO);
        if (err[1] != -1) dup2(err[1], STDERR_FILENO);
        // A signal mask survives execve, so the one inherited from the test is cleared.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argp[0], argp.data(), envp.data());
        // On this path Spawn does not throw for a program that cannot be executed; it shows as
        // exit code 127, and a failed change of user as 126. _exit leaves out the exit handlers
        // copied from the parent.
        _exit(127);
    }
    return pid;
}

}  // namespace

// Starts a program through ProcessSpawn, or through StartAsUser when a user is given. A stream
// that is not captured has -1 in the returned Child.
Child Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps the write ends out of other programs started meanwhile, which would hold
    // back the end of the stream.
    if (options.captureStdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (options.captureStderr && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    ProcessSpawn::Child started;
    int error = 0;
    if (options.user) {
        started.pid = StartAsUser(argv, options, out, err);
        started.pidfd = PidfdOpen(started.pid);
    } else {
        // Started as the system starts its programs, with the test's standard descriptors unless captured.
        ProcessSpawn::Request request {argv.at(0), argv};
        request.environment =
            ProcessSpawn::EnvironmentWith({options.environment.begin(), options.environment.end()});
        if (options.stdinFd != -1) request.descriptors.push_back({STDIN_FILENO, options.stdinFd});
        if (out[1] != -1) request.descriptors.push_back({STDOUT_FILENO, out[1]});
        if (err[1] != -1) request.descriptors.push_back({STDERR_FILENO, err[1]});
        error = ProcessSpawn::Start(request, &started);
    }
    // The parent's write ends must be closed, or a reader would never see the end of the output.
    for (int fd : {out[1], err[1]}) {
        if (fd != -1) close(fd);
    }
    if (error != 0) {
        // No Child owns the read ends yet, so they are closed by hand before the throw.
        for (int fd : {out[0], err[0]}) {
            if (fd != -1) close(fd);
        }
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + strerror(error));
    }
    Child child;
    child.pid = started.pid;
    child.pidfd = started.pidfd;
    child.stdoutFd = out[0];
    child.stderrFd = err[0];
    return child;
}

// Only root can start programs as another user, so other callers get nothing.
std::optional<uid_t> StrangerUid() {
    if (geteuid() != 0) return std::nullopt;
    // Far above the ids that accounts get, and different for each test process, so that tests running side by
    // side never share it.
    for (uid_t uid = 3000000000u + static_cast<uid_t>(getpid()) % 1000000u;; ++uid) {
        // Both tables are asked because StartAsUser sets the same number as user and group.
        // Process 1234567 starts its search at 3000234567.
        if (getpwuid(uid) == nullptr && getgrgid(uid) == nullptr) return uid;
    }
}

// Returns the raw wait status, or nothing on timeout or when the child has been reaped already.
// After a timeout the child is still owned and can be waited for again.
std::optional<int> WaitExit(Child& child, std::chrono::milliseconds timeout) {
    if (child.pid <= 0) return std::nullopt;
    pollfd entry {child.pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out anew each round, so interrupting signals do not prolong the
        // wait.
        const int ready = poll(&entry, 1, Remaining(deadline));
        if (ready > 0) break;
        if (ready == 0) return std::nullopt;
        if (errno != EINTR) return std::nullopt;
    }
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid) return std::nullopt;
    // The number may now be given to another process, so it is forgotten before Dispose could send
    // it SIGKILL.
    child.pid = -1;
    return status;
}

// A timeout and a death by signal both give -1.
int ExitCode(const std::optional<int>& status) { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }

// May be called repeatedly, since each field is reset to -1. SIGKILL cannot be caught, so the
// waitpid after it needs no timeout, and it leaves no zombie.
void Dispose(Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        int status = 0;
        waitpid(child.pid, &status, 0);
        child.pid = -1;
    }
    for (int* fd : {&child.pidfd, &child.stdoutFd, &child.stderrFd}) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
}

// Returns fewer than n bytes when the stream ends, fails or the time runs out, so callers must
// check the size.
std::string ReadBytes(int fd, size_t n, std::chrono::milliseconds timeout) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (data.size() < n) {
        pollfd entry {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, Remaining(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Never asks for more than is missing, so later bytes stay in the pipe for the next
        // reader: for n = 5000 the first read takes at most 4096 and, if it was full, the next at
        // most 904.
        const ssize_t got = read(fd, buffer, std::min(sizeof(buffer), n - data.size()));
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
    // The largest size_t cannot be reached, so reading goes on to the end of the stream or the
    // deadline.
    return ReadBytes(fd, static_cast<size_t>(-1), timeout);
}

namespace {

// Counts without overlap: "aa" occurs twice in "aaaa". The text must not be empty, since the
// search would then never advance.
size_t CountOccurrences(const std::string& content, const std::string& text) {
    size_t count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace

bool WaitForFileText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
    return WaitForFileTextCount(path, text, 1, timeout);
}

bool WaitForFileTextCount(const std::string& path, const std::string& text, size_t count,
                          std::chrono::milliseconds timeout) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool found = false;
    for (;;) {
        // The folder may not exist yet, or be made anew (as the service's private folder is): its parent tells.
        inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
        inotify_add_watch(watch, folder.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
        // Looked at after the watches are set, so a write that falls between this look and the
        // poll leaves an event that ends the poll.
        if (CountOccurrences(ReadFile(path), text) >= count) {
            found = true;
            break;
        }
        pollfd entry {watch, POLLIN, 0};
        const int ready = poll(&entry, 1, Remaining(deadline));
        if (ready == 0) {
            // A last look at the deadline catches a change that raised no event in the watched
            // folders.
            found = CountOccurrences(ReadFile(path), text) >= count;
            break;
        }
        char events[4096];
        // Empties the queue, or the next poll would return at once. What the events say does not
        // matter, and the non-blocking descriptor ends the loop.
        while (read(watch, events, sizeof(events)) > 0) {
        }
    }
    close(watch);
    return found;
}

bool WaitForPathGone(const std::string& path, std::chrono::milliseconds timeout) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Armed before each look, so that a removal between the look and the wait still wakes it.
    for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty() && folder != "/";
         folder = folder.parent_path()) {
        // Every folder above the path is watched except the root, because moving or removing one
        // of them takes the path away too: for /tmp/a/b these are /tmp/a and /tmp.
        inotify_add_watch(watch, folder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF);
    }
    bool gone = false;
    for (;;) {
        struct stat st {};
        // A symbolic link without its target still counts as present.
        if (lstat(path.c_str(), &st) != 0) {
            gone = true;
            break;
        }
        pollfd entry {watch, POLLIN, 0};
        if (poll(&entry, 1, Remaining(deadline)) == 0) break;
        char events[4096];
        while (read(watch, events, sizeof(events)) > 0) {
        }
    }
    close(watch);
    return gone;
}

// Adds what it reads to *seen and searches all of it. One read may bring text beyond the match, so
// pass the same string to the next wait, which can then succeed without reading.
bool WaitForOutput(int fd, std::string* seen, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen->find(text) == std::string::npos) {
        pollfd entry {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, Remaining(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0) return seen->find(text) != std::string::npos;
        seen->append(buffer, static_cast<size_t>(got));
    }
    return true;
}

bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
    const int fd = PidfdOpen(pid);
    // No such process means that it has ended and been reaped, which is success. The process need
    // not be a child of the caller, and it is not reaped here.
    if (fd == -1) return errno == ESRCH;
    pollfd entry {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    close(fd);
    return ready > 0;
}

double SecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Of an even count the upper middle value is taken: 1, 2, 3, 4 gives 3.
    return values.empty() ? 0 : values[values.size() / 2];
}

// Reads both streams to their end and only then reaps the child, so it also waits for any
// descendant that still holds a pipe open.
RunResult RunProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Child child = Spawn(argv, options);
    RunResult result;
    // Both pipes are drained together so that a chatty child never blocks on a full one.
    std::string* sinks[2] = {&result.out, &result.err};
    int fds[2] = {child.stdoutFd, child.stderrFd};
    for (;;) {
        pollfd entries[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] != -1) {
                entries[count] = {fds[i], POLLIN, 0};
                // Only open streams are polled, so which leads back to the stream: once stdout has
                // closed, entries[0] is stderr and which[0] is 1.
                which[count++] = i;
            }
        }
        if (count == 0) break;
        if (poll(entries, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < count; ++k) {
            // Any event leads to a read, also a hang-up without data, whose read of 0 bytes closes
            // the stream and lets the loop end.
            if (entries[k].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[which[k]], buffer, sizeof(buffer));
            if (got <= 0) {
                close(fds[which[k]]);
                fds[which[k]] = -1;
            } else {
                sinks[which[k]]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    // The loop has closed these descriptors, and Dispose must not close numbers that may since
    // have been reused.
    child.stdoutFd = child.stderrFd = -1;
    const std::optional<int> status = WaitExit(child, std::chrono::hours(1));
    // A death by signal follows the shell's custom: SIGKILL, signal 9, gives 137.
    if (status) result.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    Dispose(child);
    return result;
}

RunResult RunPython(const std::string& code, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QOR_PYTHON, "-c", code};
    // The script finds the first of args in sys.argv[1], because Python puts "-c" in sys.argv[0].
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

const std::vector<ConfigFailure>& ConfigFileFailures() {
    // Each case spoils or omits one of the two files and writes the other properly, so the
    // expected line can only come from that one. %p and %g stand for the paths, which differ per
    // sandbox.
    static const std::vector<ConfigFailure> failures = {
        {"no preferences", [](const Sandbox& s) { s.writeGuid("g"); }, "Cannot read configuration file '%p'"},
        {"garbage preferences",
         [](const Sandbox& s) {
             WriteFile(s.preferencesFile(), "this is { not a plist");
             s.writeGuid("g");
         },
         "Cannot parse property list: "},
        {"preferences root is an array",
         [](const Sandbox& s) {
             // A well-formed property list whose root is not a dictionary, unlike the garbage case
             // before it.
             WriteFile(s.preferencesFile(),
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>");
             s.writeGuid("g");
         },
         "Cannot parse property list: "},
        {"preferences are a folder",
         [](const Sandbox& s) {
             std::filesystem::create_directory(s.preferencesFile());
             s.writeGuid("g");
         },
         "Cannot read configuration file '%p'"},
        {"no GUID file", [](const Sandbox& s) { s.writePreferences("{}"); }, "Cannot read user GUID file '%g'"},
        {"garbage GUID file",
         [](const Sandbox& s) {
             s.writePreferences("{}");
             // Starts with the header of a binary property list, with nothing usable after it.
             WriteFile(s.guidFile(), std::string("bplist00\xff\xff\xff", 11));
         },
         "Cannot parse GUID plist: "},
    };
    return failures;
}

std::string ConfigFailureLine(const ConfigFailure& failure, const Sandbox& sandbox) {
    std::string line = failure.line;
    if (auto at = line.find("%p"); at != std::string::npos) line.replace(at, 2, sandbox.preferencesFile());
    if (auto at = line.find("%g"); at != std::string::npos) line.replace(at, 2, sandbox.guidFile());
    return line;
}

// Marks a last line without a line feed, so that it fails an exact comparison: "a\nb" gives "a"
// and "b<no line end>". Empty lines are kept, and empty content gives no lines.
std::vector<std::string> SplitLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> LinesContaining(const std::string& content, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line;
    // Unlike SplitLines, this takes an unfinished last line unmarked.
    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

std::string StandInProgram(const std::string& tree, const std::string& name, const std::string& source) {
    const std::string path = tree + "/Runtime/" + name;
    std::filesystem::create_directories(tree + "/Runtime");
    // A program already in place is kept, even if it came from another source.
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::skip_existing);
    return path;
}

std::string RuntimeProgram(const std::string& name) { return std::string(QOR_RUNTIME_DIR) + "/" + name; }
std::string TestProgram(const std::string& name) { return std::string(QOR_TEST_BINARY_DIR) + "/" + name; }
std::string SupportFile(const std::string& name) { return std::string(QOR_TEST_SUPPORT_DIR) + "/" + name; }

std::string ProcessStatusField(pid_t pid, const std::string& field) {
    for (const std::string& line : SplitLines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
        // Matches the name with its colon at the start of the line, then skips the blanks before
        // the value. A process that has gone gives an empty string.
        if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    }
    return {};
}

std::vector<std::string> WithDefaultDescriptorLimit(const std::vector<std::string>& argv) {
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    // Lowers only the soft limit: with a hard limit of 524288 this is --nofile=1024:524288. The --
    // keeps prlimit from taking the program's options as its own.
    std::vector<std::string> command = {"/usr/bin/prlimit", "--nofile=1024:" + hard, "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::pair<std::string, std::string> DescriptorLimits(pid_t pid) {
    for (const std::string& line : SplitLines(ReadFile("/proc/" + std::to_string(pid) + "/limits"))) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(strlen("Max open files")));
        std::string soft, hard;
        // Read as text because a limit may be the word "unlimited".
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

std::vector<std::string> ProcessDescriptors(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    // Ordered by number, since sorted as text descriptor 10 would come before 2.
    std::map<int, std::string> links;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        links[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path(), error).string();
    }
    std::vector<std::string> descriptors;
    for (const auto& [number, target] : links) descriptors.push_back(std::to_string(number) + ":" + target);
    return descriptors;
}

void ExpectCleanSignals(pid_t pid) {
    for (const char* field : {"SigBlk", "SigIgn", "SigCgt"}) {
        // Each mask is 64 bits in 16 hex digits, so all zeros means that no signal is blocked,
        // ignored or caught. A process that has gone gives an empty field and fails too.
        EXPECT_EQ(ProcessStatusField(pid, field), "0000000000000000") << field << " of " << pid;
    }
}

void WriteTestGuestPreferences(const Sandbox& sandbox, TestGuest guest) {
    if (guest.initrd.empty()) {
        // Fills in the function's own copy, so the caller's guest stays as it was. The file lies
        // in the sandbox and goes with it.
        guest.initrd = sandbox.root() + "/initrd";
        WriteFile(guest.initrd, "initrd");
    }
    sandbox.writePreferences(TestGuestPreferences(guest));
}

Child StartBenchmarkService(const Sandbox& sandbox, const std::string& benchmark, const TestGuest& guest,
                            const std::string& readyLine) {
    WriteTestGuestPreferences(sandbox, guest);
    SpawnOptions options;
    // Nothing here would drain the pipes, and a service that filled one would block.
    options.captureStdout = false;
    options.captureStderr = false;
    Child kal = Spawn({RuntimeProgram(Qor::kKalProgram)}, options);
    // The ready line must not already stand in the log, or the wait ends before this service is
    // up.
    if (!WaitForFileText(sandbox.coreLog(), readyLine, kHangLimit)) {
        fprintf(stderr, "%s: the service did not start; see %s\n", benchmark.c_str(), sandbox.coreLog().c_str());
        // exit() does not run the destructor of kal, so the service is stopped by hand first.
        Dispose(kal);
        exit(1);
    }
    return kal;
}

}  // namespace TestSupport
