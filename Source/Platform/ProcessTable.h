#pragma once
// The kernel's process table, read from /proc. The product finds its own programs by their executable: a process
// runs the program whose file its /proc/PID/exe names in a product tree's Runtime folder, whatever name it was
// started by (a link such as bin/tervalonix-orvanta, a launcher's argv[0]). Its name, the base name of its argv[0],
// is what a link or a launcher made it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ProcessTable {

struct Entry {
    pid_t pid;
    uid_t owner;          // owner of the process's /proc entry: its effective user
    std::string name;     // base name of argv[0]; empty for kernel threads and zombies
    std::string program;  // ProgramOf: the product program it runs, or empty
};

// Every process visible in /proc; 0 or the errno value of reading /proc itself.
int List(std::vector<Entry>* entries);

// Base name of the process's argv[0]; empty when the process is gone, a zombie or a kernel thread.
std::string NameOf(pid_t pid);
// The same, with 0 or the errno value of reading it (ENOENT or ESRCH: the process is gone).
int ReadName(pid_t pid, std::string* name);

// The file the process runs (/proc/PID/exe), also when it was removed or replaced since the process started it;
// empty when the process is gone, a zombie or a kernel thread, or its executable cannot be looked at (another
// user's).
std::string ExecutableOf(pid_t pid);
// The same, with 0 or the errno value of reading the link (ENOENT: the process is gone, or has no executable).
int ReadExecutable(pid_t pid, std::string* executable);

// The product program the process runs: the file name of its executable (ExecutableOf) when that file lies in a
// folder named Runtime (a product tree's; an update that swapped the tree since leaves the program what it was);
// empty otherwise.
std::string ProgramOf(pid_t pid);

// The process is alive (not a zombie) and runs the product program named so (ProgramOf): a pid that a file names may
// by now belong to a process that has nothing to do with the one that wrote it.
bool Runs(pid_t pid, std::string_view program);
// The same, telling a look that could not be made apart: 0 with the answer in *runs (a process that is gone, has no
// executable or is another user's runs none of the product's programs), or the errno value of reading its
// executable for another reason (no memory, say), which says nothing about the process.
int Runs(pid_t pid, std::string_view program, bool* runs);

// The user the process runs as (the owner of its /proc entry, its effective user); false when it is gone.
bool OwnerOf(pid_t pid, uid_t* owner);

struct Stat {
    char state;              // 'R', 'S', ..., 'Z' for a zombie
    pid_t parent;
    pid_t processGroup;
    uint64_t startTime;      // clock ticks after boot: with the pid, it names one process for the whole uptime
};
bool ReadStat(pid_t pid, Stat* stat);

// The process exists and has not ended (a zombie has ended, even if nobody has reaped it yet).
bool IsLive(pid_t pid);

// Writes the process's memory map (/proc/PID/maps) through print, a printf-like log function, one call per line as
// read (a line longer than 511 bytes in pieces); a map that cannot be read gives one line saying why.
void DumpMemoryMap(pid_t pid, void (*print)(const char* format, ...));

// The live processes that run the product program so named (ProgramOf) and belong to this instance of the system:
// they run as the effective user, and their rendezvous root is this process's (the product has one instance per
// user, so that is every process of the user; a test's instance is what runs with its rendezvous root).
std::vector<pid_t> InstanceProcesses(std::string_view name);

}  // namespace ProcessTable
