#pragma once
// Starting a program: the one way the system's processes start one another (the service its launcher and its
// helpers, the job layer its jobs, the control tool the job layer, the front-end its programs). It is posix_spawn,
// so no code of the caller's runs in the new process, and any thread of a threaded process may call it: no fork
// handler, no lock that a fork could copy in a taken state, no logging between fork and exec.
//
// The program starts clean, whatever the caller has set up for itself:
// - an empty signal mask and every signal at its default action (also those the caller ignores, and glibc's own);
// - exactly the descriptors the request gives it: standard input, output and error are the caller's own unless the
//   request names others, and nothing else of the caller's is open in it, close-on-exec or not;
// - the caller's environment and working directory unless the request names others;
// - with newSession, the leader of a session and process group of its own (no controlling terminal), so that
//   signals for the caller's group or terminal never reach it.
// A program that must not be ended by a signal of its parent's process group (SIGHUP for a log reopening, say)
// blocks or handles it itself, first thing in main: nothing is inherited. Nothing is set that posix_spawn cannot
// set either: no parent-death signal (a program that must end with its starter watches for that itself, as the
// helper frame does) and no resource limits. Output to read is a pipe given as a descriptor (one pipe given as both
// standard output and standard error merges them).
//
// Start returns once the program runs, with its pid and a pidfd (close-on-exec; the caller closes it). The new
// process is the caller's child, and the caller reaps it (waitpid on the pid, or poll the pidfd and then wait), also
// when it runs on in a session of its own after the caller no longer cares: a zombie stays until it is reaped. The
// pidfd is opened right after the start: a thread of the caller that reaps any child (wait(-1)) must be held off
// around Start, or the pid could be reaped and reused before the pidfd pins it.
//
// Results are 0 or an errno value. NotCreated(error): no process could be made (EAGAIN, ENOMEM). EINVAL (a target
// given twice) and EBADF (a source that is not open) refuse the request. Any other error comes from the new process
// before its program ran (a file to open, the working directory, the program itself: ENOENT, EACCES, ENOEXEC, ...),
// and that process has ended and been reaped by the time Start returns. Either way no process is left.
//
// For a process that forks without executing a program (a daemon that runs the caller's own code, a guest process
// of the launcher), KeepOnlyDescriptors closes what the child must not hold on to.

#include <fcntl.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ProcessSpawn {

// One descriptor of the new program: a duplicate of a descriptor of the caller (which keeps its own), or a file
// that the new process opens (before changing its working directory, so a relative path is the caller's).
struct Descriptor {
    int target;             // its number in the program
    int source = -1;        // the caller's descriptor; -1: open path instead
    std::string path {};    // opened with flags, and mode 0644 when created
    int flags = O_RDONLY;
};

struct Request {
    std::string program;                 // the file to execute
    std::vector<std::string> arguments;  // argv, argv[0] included
    // As execvp: a program without '/' is looked up in the PATH of its environment, and a file that is no
    // executable format (a script without its #! line) is run by /bin/sh.
    bool searchPath = false;
    std::optional<std::vector<std::string>> environment {};  // "NAME=value" entries; unset: the caller's
    std::vector<Descriptor> descriptors {};                  // each target at most once
    std::optional<std::string> workingDirectory {};          // unset: the caller's
    bool newSession = false;
};

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
};

int Start(const Request& request, Child* child);

// The error came from making the process, not from starting its program.
bool NotCreated(int error);

// The caller's environment with each (name, value) set, in place of an entry of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes);

// Closes every descriptor of the calling process except those given (in the child of a fork without exec). It
// allocates nothing, so the child of a threaded process may call it.
void KeepOnlyDescriptors(std::initializer_list<int> keep);

}  // namespace ProcessSpawn
