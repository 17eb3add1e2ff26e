// The front-end as Qor-Frontend runs it (the same start-up, launch checks and console), with commands on standard
// input for what the window, the game pads and the remote devices would do, and its state on standard output.
//
// Commands, one a line:
//   attach <id> <type>            ConsoleHandleControllerAttach(true, id, type); the type runs to the line's end
//   detach <id> <type>            ConsoleHandleControllerAttach(false, ...)
//   guidance <0|1> <id> <type>    ConsoleHandleControllerGuidance
//   launch <package> <activity>   ConsoleLaunch
//   back, menu                    the soft buttons
//   help                          the Help menu's item
// Output: "state <n>" whenever the connection state machine's state changes, "port <n>" once the command listener
// has its port, "done <command>" after each command has run.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "Frontend/Connection/StateMachine.h"
#include "Frontend/Console/AppDelegate.h"
#include "Frontend/Console/Console.h"

namespace {

void Say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

ConsoleAppDelegate* Delegate = nullptr;

void Run(const QString& line) {
    const QString command = line.section(' ', 0, 0);
    if (command == "attach" || command == "detach") {
        ConsoleHandleControllerAttach(command == "attach", line.section(' ', 1, 1).toInt(),
                                      line.section(' ', 2).toUtf8().constData());
    } else if (command == "guidance") {
        ConsoleHandleControllerGuidance(line.section(' ', 1, 1) == "1", line.section(' ', 2, 2).toInt(),
                                        line.section(' ', 3).toUtf8().constData());
    } else if (command == "launch") {
        ConsoleLaunch(line.section(' ', 1, 1), line.section(' ', 2, 2));
    } else if (command == "back") {
        ConsoleSoftButtonBack();
    } else if (command == "menu") {
        ConsoleSoftButtonMenu();
    } else if (command == "help") {
        Delegate->showHelp();
    }
    Say("done " + command.toStdString());
}

void Watch() {
    static int state = -1;
    static int port = 0;
    const int now = ConsoleGetStateMachine().GetState();
    if (now != state) Say("state " + std::to_string(state = now));
    if (port == 0 && ConsoleGetCommandPort() != 0) Say("port " + std::to_string(port = ConsoleGetCommandPort()));
}

}  // namespace

int main(int argc, char** argv) {
    return FrontendMain(argc, argv, [](ConsoleAppDelegate& delegate) {
        Delegate = &delegate;
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read);
        static std::string pending;
        QObject::connect(input, &QSocketNotifier::activated, [input] {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (n <= 0) {
                input->setEnabled(false);
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const QString line = QString::fromUtf8(pending.substr(0, end));
                pending.erase(0, end + 1);
                Run(line);
            }
        });
        auto* watch = new QTimer;
        QObject::connect(watch, &QTimer::timeout, Watch);
        watch->start(20);
    });
}
