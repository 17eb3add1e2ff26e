// The job layer's command, with the verbs of launchctl that the system's programs use. Messages go to standard
// error as "Qor-Launchctl: <text>"; the exit status is 0 on success and 1 otherwise.

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Tools/Jobs/JobStore.h"
#include "Platform/Constants.h"

namespace {

using Jobs::JobDefinition;
using Jobs::RunRecord;
using Jobs::Store;

constexpr const char* kName = Qor::kLaunchctlProgram;

int Usage() {
    fprintf(stderr,
            "Usage: %s load [-w] [-F] <job file>...\n"
            "       %s unload <job file>...\n"
            "       %s start <label>\n"
            "       %s stop <label>\n"
            "       %s list [<label>]\n",
            kName, kName, kName, kName, kName);
    return 1;
}

int Fail(const std::string& message) {
    fprintf(stderr, "%s: %s\n", kName, message.c_str());
    return 1;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// One job in the form of launchctl's "list LABEL".
void PrintJob(const JobDefinition& job, const RunRecord& run) {
    printf("{\n\t\"Label\" = %s;\n", Quoted(job.label).c_str());
    if (run.kind == RunRecord::kEnded) printf("\t\"LastExitStatus\" = %d;\n", run.status);
    if (Jobs::IsRunning(run)) printf("\t\"PID\" = %d;\n", static_cast<int>(run.pid));
    printf("\t\"Program\" = %s;\n\t\"ProgramArguments\" = (\n", Quoted(job.program).c_str());
    for (const std::string& argument : job.arguments) printf("\t\t%s;\n", Quoted(argument).c_str());
    printf("\t);\n};\n");
}

// Every loaded job: pid when it runs, the status of its last run (exit code, or minus the signal), label.
void PrintTable(const Store& store) {
    printf("PID\tStatus\tLabel\n");
    for (const std::string& label : store.Labels()) {
        JobDefinition job;
        RunRecord run;
        if (!store.Find(label, &job, &run)) continue;
        const std::string pid = Jobs::IsRunning(run) ? std::to_string(run.pid) : "-";
        std::string status = "-";
        if (run.kind == RunRecord::kEnded) {
            status = std::to_string(WIFSIGNALED(run.status) ? -WTERMSIG(run.status) : WEXITSTATUS(run.status));
        }
        printf("%s\t%s\t%s\n", pid.c_str(), status.c_str(), label.c_str());
    }
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    const std::string& verb = args[0];
    std::vector<std::string> operands(args.begin() + 1, args.end());

    bool force = false;
    if (verb == "load") {
        while (!operands.empty() && operands[0].size() > 1 && operands[0][0] == '-') {
            for (char flag : operands[0].substr(1)) {
                if (flag != 'w' && flag != 'F') return Usage();
                force = true;  // -w enables the job, -F ignores that it is disabled: for this load alike
            }
            operands.erase(operands.begin());
        }
        if (operands.empty()) return Usage();
    } else if (verb == "unload") {
        if (operands.empty()) return Usage();
    } else if (verb == "start" || verb == "stop") {
        if (operands.size() != 1) return Usage();
    } else if (verb == "list") {
        if (operands.size() > 1) return Usage();
    } else {
        return Usage();
    }

    std::string error;
    std::unique_ptr<Store> store = Store::Open(true, &error);
    if (!store) return Fail(error);
    fflush(stdout);  // nothing buffered may be copied into the processes that the verbs fork

    int status = 0;
    if (verb == "load" || verb == "unload") {
        for (const std::string& file : operands) {
            const bool ok = verb == "load" ? store->Load(file, force, &error) : store->Unload(file, &error);
            if (!ok) status = Fail(error);
        }
    } else if (verb == "start") {
        if (!store->Start(operands[0], &error)) status = Fail(error);
    } else if (verb == "stop") {
        if (!store->Stop(operands[0], &error)) status = Fail(error);
    } else if (operands.empty()) {
        PrintTable(*store);
    } else {
        JobDefinition job;
        RunRecord run;
        if (!store->Find(operands[0], &job, &run)) return Fail(operands[0] + ": no job of this label is loaded");
        PrintJob(job, run);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    return Run(std::vector<std::string>(argv + 1, argv + argc));
}
