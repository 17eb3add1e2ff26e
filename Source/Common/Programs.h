#pragma once
// Starting the system's programs and ending them by name, for the programs with a user interface. Every program is
// started with an argument list, never through a shell, and starts clean: an empty signal mask and every signal
// at its default action, whatever the caller blocks or ignores (the menu-bar agent blocks SIGHUP for its own log
// thread; a child must not inherit that), and no descriptor but standard input, output and error.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Starts argv[0] with argv; 0 and its pid, or the errno value of the start (ENOENT, EACCES, ENOEXEC, ...). A program
// named without '/' is looked up in the PATH. With newSession the program leads a session of its own, so that
// signals for the caller's group never reach it. The caller reaps the child.
int ProgramStart(const std::vector<std::string>& argv, bool newSession, pid_t* pid);

// Starts the program on its own, in a session of its own, not waited for (a thread of the caller reaps it when it
// ends); false, with the reason logged, when it could not be started.
bool ProgramLaunch(const std::vector<std::string>& argv);

// Runs the program and waits for it: its exit status, or -1 when it could not be started (logged) or was ended by a
// signal.
int ProgramRun(const std::vector<std::string>& argv);

// Runs the program and hands its exit status (-1 as above) to done on the application's event loop once it has
// ended, unless context has been deleted by then. Called on the application's thread, where context lives.
class QObject;
void ProgramRunAsync(const std::vector<std::string>& argv, QObject* context, std::function<void(int status)> done,
                     bool newSession = false);

// Hands url to the desktop's handler of its kind (xdg-open: the file manager for a folder, the editor for a file,
// the browser for a web page), in a session of its own, and tells done on the application's event loop whether the
// handler took it: only xdg-open's exit status 0 says so, and it may come late (without a desktop environment
// xdg-open waits for the program it ran). A failure is logged here with its reason; done says what the user asked
// for was done only when opened, and must use nothing that may be gone by then.
class QUrl;
void DesktopOpen(const QUrl& url, std::function<void(bool opened)> done);

// The signal to every process of this instance (ProcessTable::InstanceProcesses: the user's own) that runs the
// product program so named, whatever name started it, through a pidfd so that a pid reused meanwhile is spared,
// except the process spare; the processes signalled.
std::vector<pid_t> ProgramsSignal(const char* name, int signal, pid_t spare = 0);

// Waits until no process of this instance runs any of the programs; false when one is still there after timeout.
bool ProgramsWaitToEnd(const std::vector<const char*>& names, std::chrono::milliseconds timeout);
