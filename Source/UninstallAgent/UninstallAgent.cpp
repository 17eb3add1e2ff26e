// Qor-UninstallAgent: run now and then by the job com.Tervalonix.Orvanta.UninstallAgent from the per-user
// "Uninstall" folder. Once the product has gone (the user removed it), it starts the user-data uninstaller beside
// it. The uninstaller deletes the user's data, so one failed look-up must never start it: the product counts as
// gone only when two runs in a row found it missing for certain. The mark of the first such run lives in the caches
// folder.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "Platform/ProcessSpawn.h"
#include "UninstallAgent/FrontendLookup.h"

namespace {

constexpr char kMissingMark[] = "FrontendMissing";

// The uninstaller in a session of its own, not waited for: it outlives this run.
void Uninstall() {
    LoggerPrint("Running uninstaller");
    const std::string uninstaller = Qor::StandardizePath(Qor::kUninstallerApp);
    ProcessSpawn::Request request;
    request.program = uninstaller;
    request.arguments = {uninstaller};
    request.newSession = true;
    ProcessSpawn::Child child;
    const int error = ProcessSpawn::Start(request, &child);
    if (error == 0) close(child.pidfd);
    if (error != 0) LoggerPrintErrno(error, "Cannot launch uninstaller");
}

// The path of the mark that a run found the front-end missing; empty when the caches folder cannot be used.
std::string MissingMark() {
    std::string folder;
    const int error = Qor::MakeCachesFolder(&folder);
    if (error != 0) {
        LoggerPrintErrno(error, "Cannot use caches folder '%s'", Qor::StandardizePath(Qor::kCachesFolder).c_str());
        return {};
    }
    return folder + "/" + kMissingMark;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "-v") != 0)) {
        fprintf(stderr, "Usage: %s [-v]\n", argv[0]);
        return 1;
    }
    const bool verbose = argc == 2;
    LoggerInit(Qor::kUninstallLogName);
    if (verbose) LoggerPrint("Checking for Orvanta");

    const FrontendLookup lookup = FrontendLookUp();
    const std::string mark = MissingMark();
    if (lookup.result == FrontendLookup::kFound) {
        if (!mark.empty()) unlink(mark.c_str());
        if (verbose) LoggerPrint("Found frontend at '%s'", lookup.path.c_str());
    } else if (lookup.result == FrontendLookup::kUnknown) {
        // Not knowing breaks the row: the next two runs have to find it missing again.
        if (!mark.empty()) unlink(mark.c_str());
        LoggerPrintErrno(lookup.error, "Cannot look for frontend at '%s'", lookup.path.c_str());
    } else {
        LoggerPrint("Cannot find frontend bundle");
        if (mark.empty()) return 0;
        if (access(mark.c_str(), F_OK) == 0) {
            Uninstall();
        } else if (FILE* file = fopen(mark.c_str(), "we")) {
            fclose(file);
            LoggerPrint("Frontend missing for the first time, uninstalling if it is still missing on the next run");
        } else {
            LoggerPrintErrno(errno, "Cannot mark frontend as missing at '%s'", mark.c_str());
        }
    }
    LoggerFini();
    return 0;
}
