#pragma once
// What the tests share: a private home folder and rendezvous root per test, child processes watched through
// pidfds, waits on files through inotify (never sleeps), and Python as the outside peer.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

using namespace std::chrono_literals;

// How long a test waits for what must happen before it gives up. It only bounds a hang: a busy machine (two cores,
// a build beside the tests, sanitizers) may take many times longer than a quiet one for anything at all.
inline constexpr std::chrono::seconds kHangLimit {120};
// The same in seconds, as text, for the programs a test runs (curl --max-time, Python time-outs).
inline std::string HangLimitSeconds() { return std::to_string(kHangLimit.count()); }

// A fresh HOME (with the log and preferences folders) and a fresh rendezvous root for the lifetime of the object;
// the previous environment comes back afterwards, and the folder goes. A process that ends in exit() without
// unwinding (a rig that keeps its sandbox for the program's life) still removes it, at exit; a forked child never
// removes its parent's.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    const std::string& rendezvous() const { return rendezvous_; }
    std::string logFolder() const;
    std::string coreLog() const;
    std::string preferencesFile() const;
    std::string guidFile() const;

    // Makes the rendezvous root what /tmp is (everyone may create entries in it, sticky) and lets other users pass
    // through the sandbox's root to it, for tests in which another local user acts.
    void openRendezvousToEveryone() const;

    // Writes the preferences with Python's plistlib; dictLiteral is a Python expression.
    void writePreferences(const std::string& dictLiteral, bool binary = false) const;
    void writeGuid(const std::string& guid, bool binary = false) const;

private:
    std::string root_;
    std::string home_;
    std::string rendezvous_;
    pid_t owner_;
    std::optional<std::string> savedHome_;
    std::optional<std::string> savedRendezvous_;
};

// A configuration file that cannot be loaded, as both configuration readers meet it: how to prepare a sandbox for it
// and the start of the line the reader ends with.
struct ConfigFailure {
    const char* name;
    void (*prepare)(const Sandbox&);
    const char* line;  // "%p" stands for the preferences path, "%g" for the GUID file's
};
const std::vector<ConfigFailure>& ConfigFileFailures();
// The failure's line with the sandbox's paths filled in.
std::string ConfigFailureLine(const ConfigFailure& failure, const Sandbox& sandbox);

// A service whose guest is a kernel image of the tests (the test guest kernel, or one made by a test).
struct TestGuest {
    std::string kernel = "";
    std::string initrd = "";
    std::string bootParameters = "";  // the kernel command line
    std::string runtimeDir = QOR_RUNTIME_DIR;
    uint32_t memory = 64 << 20;
    std::string inboundRules = "[]";  // the network helper's rules, as a Python list
    std::string moreAndroidItems = "";  // further items of Guests/Android in Python ("'Key': value, ...")
    std::string version = "bench";
};
// Its preferences, a Python dictionary literal for Sandbox::writePreferences; the frame buffer is 320x200x16.
std::string TestGuestPreferences(const TestGuest& guest);
// Writes the sandbox's preferences for guest, with an initrd made for it in the sandbox unless it names one.
void WriteTestGuestPreferences(const Sandbox& sandbox, TestGuest guest);

// Writes a property list with Python's plistlib; dictLiteral is a Python expression.
void WritePlist(const std::string& path, const std::string& dictLiteral, bool binary = false);
// A Python string literal holding text, for the dictionary literals the test plists are written from.
std::string PythonLiteral(const std::string& text);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
bool FileExists(const std::string& path);
void RemoveTree(const std::string& path);
// Removes the folder when this process exits (exit() or the end of main), unless it was removed before
// (ForgetAtExit); a forked child that exits leaves it to the process that made it.
void RemoveAtExit(const std::string& path);
void ForgetAtExit(const std::string& path);

struct SpawnOptions {
    std::map<std::string, std::string> environment;  // added to (or replacing in) the current environment
    bool captureStdout = true;
    bool captureStderr = true;
    int stdinFd = -1;  // becomes the child's standard input when set
    std::optional<uid_t> user;  // the child runs as this user, and the group of the same number (needs root)
};

// A user id that no account and no other test uses, for tests in which another local user acts: when the tests
// run as root, that user is made by giving a child the id. Nothing otherwise; the test then skips, saying why.
std::optional<uid_t> StrangerUid();
inline constexpr char kNeedsRootToActAsAnotherUser[] = "acting as another local user needs root";
// While it lives, the kernel's protections of files in sticky folders that everyone may write
// (fs.protected_fifos, protected_regular, protected_symlinks) are off where this process may change them, as on many
// machines, so that what another user plants in /tmp reaches the program under test; they come back afterwards.
class StickyFolderProtectionsOff {
public:
    StickyFolderProtectionsOff();
    ~StickyFolderProtectionsOff();
    StickyFolderProtectionsOff(const StickyFolderProtectionsOff&) = delete;
    StickyFolderProtectionsOff& operator=(const StickyFolderProtectionsOff&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Debian's Python, for what another user runs: the Python the build found may live where only its owner can go.
inline constexpr char kSystemPython[] = "/usr/bin/python3";

// A started child. It is killed and reaped when the object goes while it still runs, so a test that stops at a
// failed assertion leaves no process behind (one holding the test's output open would stall the test runner).
struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int stdoutFd = -1;  // read ends, -1 when not captured
    int stderrFd = -1;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();
};

Child Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// The wait status once the child has ended; nothing when it is still running after timeout. Reaps the child.
std::optional<int> WaitExit(Child& child, std::chrono::milliseconds timeout = kHangLimit);
// The exit code of a wait status; -1 for none (still running) or an end by a signal.
int ExitCode(const std::optional<int>& status);
// Kills (SIGKILL) and reaps a child that is still running; closes its descriptors.
void Dispose(Child& child);
// Everything the descriptor delivers until end of file (or until timeout).
std::string ReadAll(int fd, std::chrono::milliseconds timeout = kHangLimit);
// Reads exactly n bytes or until end of file/timeout.
std::string ReadBytes(int fd, size_t n, std::chrono::milliseconds timeout = kHangLimit);

// Waits until the file contains text (the file, and its folder, may not exist yet); false after timeout.
bool WaitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout = kHangLimit);
// Waits until the file contains text at least count times; false after timeout.
bool WaitForFileTextCount(const std::string& path, const std::string& text, size_t count,
                          std::chrono::milliseconds timeout = kHangLimit);
// Waits until nothing is at path any more (the folder holding it may go as well); false after timeout.
bool WaitForPathGone(const std::string& path, std::chrono::milliseconds timeout = kHangLimit);
// Reads what the descriptor delivers into seen until seen holds text; false at end of file or after timeout.
bool WaitForOutput(int fd, std::string* seen, const std::string& text, std::chrono::milliseconds timeout = kHangLimit);
// Waits until a process (not necessarily a child) has ended; false after timeout.
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout = kHangLimit);

struct RunResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};
// Runs a program to its end and collects its output.
RunResult RunProgram(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Runs Python code (given as the program text) with arguments.
RunResult RunPython(const std::string& code, const std::vector<std::string>& args = {});

// The wall-clock seconds that work takes, and the median of several figures (0 for none), for the benchmarks.
double SecondsOf(const std::function<void()>& work);
double Median(std::vector<double> values);

// Lines of a file that contain text.
// The lines of content without their line ends; a last line without one is marked "<no line end>".
std::vector<std::string> SplitLines(const std::string& content);
std::vector<std::string> LinesContaining(const std::string& content, const std::string& text);

// The service as the benchmarks run it: WriteTestGuestPreferences of guest, then Qor-Kal, once its log shows readyLine. A service that does not come up ends the benchmark with a line naming it on
// standard error.
Child StartBenchmarkService(const Sandbox& sandbox, const std::string& benchmark, const TestGuest& guest,
                            const std::string& readyLine);

// GStreamer's plugin registry, one for every test: in each test's fresh home folder, every program using GStreamer
// would scan all plugins again. (GStreamer replaces the file in one step when it rewrites it.)
inline constexpr char kSharedGstreamerRegistry[] = QOR_TEST_BINARY_DIR "/gstreamer-registry.bin";

// A stand-in for the product's program name: a copy of the program source at "<tree>/Runtime/<name>" (made once), so
// that what runs it is that program by its executable, as the product finds its own programs. Its path.
std::string StandInProgram(const std::string& tree, const std::string& name, const std::string& source = "/bin/sh");

// Path of a program of the runtime directory, or of a test program.
std::string RuntimeProgram(const std::string& name);
std::string TestProgram(const std::string& name);
// Path of a file of the test support folder (Python peers).
std::string SupportFile(const std::string& name);

// A field of /proc/PID/status ("PPid", "SigBlk", ...): its value without the name; empty when there is none.
std::string ProcessStatusField(pid_t pid, const std::string& field);
// The process's open descriptors as "number:target" (what its /proc/PID/fd links name), in number order.
std::vector<std::string> ProcessDescriptors(pid_t pid);
// argv run with a soft descriptor limit of 1024 (a common default) and the hard limit as this process has it, through
// prlimit, which then becomes the program: a start-up that raises its soft limit to the hard one shows in
// DescriptorLimits.
std::vector<std::string> WithDefaultDescriptorLimit(const std::vector<std::string>& argv);
// The process's soft and hard descriptor limits as /proc/PID/limits shows them ("Max open files": a number or
// "unlimited").
std::pair<std::string, std::string> DescriptorLimits(pid_t pid);
// How a freshly started program must find its signals: none blocked, ignored or caught (from /proc/PID/status).
void ExpectCleanSignals(pid_t pid);

}  // namespace TestSupport
