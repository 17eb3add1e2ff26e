// Exercises the core logger in a process of its own, so that each scenario starts from a fresh logger and may end
// through the fatal path. Usage: LoggerProbe SCENARIO [ARGS].

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Tests/Support/LogLines.h"

using namespace TestSupport;

namespace {

void HookThatDies() { LoggerDie("Exit hook died as well"); }

void WriteLines(int thread, int count) { WriteNumberedLines(thread, count, kCoreFormSpread); }

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    const std::string scenario = argc > 1 ? argv[1] : "";
    LoggerInit(argv[0], scenario == "stderr");

    if (scenario == "lines" || scenario == "stderr") {
        WriteLineForms();
        return 0;
    }
    if (scenario == "threads") {
        const int threads = atoi(argv[2]);
        const int lines = atoi(argv[3]);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back(WriteLines, t, lines);
        for (auto& worker : workers) worker.join();
        return 0;
    }
    if (scenario == "rotate") {
        // Writers keep logging while the file is moved away and reopened again and again; every line must land in
        // one of the files.
        const int rounds = atoi(argv[2]);
        const std::string log = Qor::LogFilePath(Qor::kCoreLogName);
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) workers.emplace_back(WriteLines, t, 2000);
        int descriptorBefore = -1;
        for (int round = 0; round < rounds; ++round) {
            const std::string moved = log + "." + std::to_string(round);
            rename(log.c_str(), moved.c_str());
            LoggerReinit();
        }
        for (auto& worker : workers) worker.join();
        // The descriptor number stays the one the first open got: the lowest free one after 0-2.
        descriptorBefore = fcntl(3, F_GETFD);
        printf("descriptor 3 %s\n", descriptorBefore == -1 ? "closed" : "open");
        return 0;
    }
    if (scenario == "die-twice") {
        LoggerSetExitHook(HookThatDies);
        LoggerDie("First fatal error %d", 1);
    }
    if (scenario == "die-errno") LoggerDieErrno(EACCES, "Cannot do the thing");
    if (scenario == "fork") {
        const pid_t child = fork();
        if (child == 0) {
            LoggerPrint("from the forked child");
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        LoggerPrint("parent after fork");
        return 0;
    }
    fprintf(stderr, "unknown scenario\n");
    return 2;
}
