// Plays the service for the launcher tests: starts Qor-Pal in the private directory of its environment, has it fork
// two guest processes, prints "launcher <pid>" and "guest <pid>" lines, then waits until it is killed.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "Platform/Constants.h"
#include "Platform/GuestProcess/GuestTask.h"
#include "Platform/GuestProcess/LauncherLink.h"
#include "Platform/Rendezvous.h"
#include "Tests/Support/TestSupport.h"

int main() {
    Qor::IgnoreInfoSignal();
    const std::string directory = Qor::InstancePrivateDir();
    std::unique_ptr<LauncherLink> link;
    LauncherLink::Step failed;
    int error = Rendezvous::MakePrivateDirectory(directory);
    if (error == 0) error = LauncherLink::Start(directory, TestSupport::RuntimeProgram("Qor-Pal"), &link, &failed);
    std::shared_ptr<GuestTask> guests[2];
    for (uint32_t i = 0; error == 0 && i < 2; ++i) error = link->Fork(i + 1, &guests[i]);
    if (error != 0) {
        fprintf(stderr, "probe: %s\n", strerror(error));
        return 1;
    }
    printf("launcher %d\nguest %d\nguest %d\n", link->pid(), guests[0]->pid(), guests[1]->pid());
    fflush(stdout);
    for (;;) pause();
}
