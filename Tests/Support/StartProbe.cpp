// Started in place of a program whose start a test checks: it says it is ready the way a helper does ('O', 'K', NUL
// on standard output) and then waits for a signal, changing nothing the test reads from its /proc entry (signal
// mask and actions, descriptors, environment, working directory, session). It ends with the process that started
// it, so a test that stops early leaves none behind.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static const char kReady[3] = {'O', 'K', '\0'};
    const ssize_t written = write(STDOUT_FILENO, kReady, sizeof(kReady));
    (void)written;
    for (;;) pause();
}
