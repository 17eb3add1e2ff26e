// Serves "/ping" with the loopback listener while it can open exactly one more descriptor, so that a test can make
// an accept fail. Prints its port once it is ready; runs until it is killed.

#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>

#include <QCoreApplication>

#include "Common/CommandProcessor.h"
#include "Common/Logger.h"
#include "Platform/Constants.h"

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    QCoreApplication application(argc, argv);
    LoggerInit("ListenerProbe");
    CommandProcessor processor;
    processor.addPath("/ping", [](const HttpParameters&, const std::optional<QString>&) {
        return QStringLiteral("pong");
    });
    if (!processor.listen()) return 1;
    // The lowest free descriptor is the one the next accept gets; the limit allows none after it.
    int lowest = 0;
    while (fcntl(lowest, F_GETFD) != -1) ++lowest;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest + 1);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    printf("%d\n", processor.port());
    fflush(stdout);
    return QCoreApplication::exec();
}
