#pragma once
// The programs the log collector runs: each with an argument list (never through a shell), standard input and error
// on /dev/null, standard output into a file of the collection or nowhere, a clean signal state, and a bound on how
// long it may run: one past it is asked to end (SIGTERM) and then made to (SIGKILL), never left behind, and with it
// what it started in its process group (each command leads a session of its own). Started through the system's one
// start primitive (Platform/ProcessSpawn.h).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ReportCommand {
public:
    // argv[0] is the program's path. outputPath: the file (created anew, not through a link) that receives standard
    // output; empty: /dev/null. directory: the working directory; empty: the caller's.
    ReportCommand(std::vector<std::string> argv, std::string outputPath = {}, std::string directory = {});
    ~ReportCommand();
    ReportCommand(const ReportCommand&) = delete;
    ReportCommand& operator=(const ReportCommand&) = delete;

    // Starts the program; false (with errno's text in error()) when it cannot be started.
    bool start();

    enum class Outcome { Succeeded, Failed, TimedOut, NotStarted };
    // Waits for the program to end, at most limit; past it the program's process group is ended (SIGTERM, then
    // SIGKILL once the program has ended or after a grace of five seconds) and the program reaped.
    Outcome wait(std::chrono::milliseconds limit);

    // Start and wait in one.
    Outcome run(std::chrono::milliseconds limit);

    const std::string& error() const { return error_; }

private:
    std::vector<std::string> argv_;
    std::string outputPath_;
    std::string directory_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::string error_;
};

// The bound of the collector's local commands (listings, copies, the archive); guest commands have their own.
inline constexpr std::chrono::minutes kCommandLimit {10};
inline constexpr std::chrono::seconds kGuestCommandLimit {120};
