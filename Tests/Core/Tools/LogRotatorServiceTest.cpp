// Qor-LogRotator with the real service: the shared log rotates while Qor-Kal, its guest and its helpers write it,
// and every one of them goes on in the new file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Tests/Core/Tools/ServiceRig.h"

using namespace TestSupport;

namespace {

using LogRotatorService = ServiceRig::ServiceTools;

}  // namespace

TEST_F(LogRotatorService, RotatingTheSharedLogReopensItInEveryProcessOfTheService) {
    const pid_t service = startService();
    const std::vector<pid_t> processes = serviceProcesses(service, log());
    // Each run of the rotator reads the configuration; the service and its helpers read theirs at their start.
    sandbox_.writePreferences("{'Version': '1', 'LogRotator': {'MaximumSize': 1, 'BacklogCount': 2, "
                              "'Rules': ['Core.log|Core.log.%NUM%|Qor-Kal']}}");
    struct stat st {};
    ASSERT_EQ(stat(sandbox_.coreLog().c_str(), &st), 0);
    ASSERT_GE(st.st_size, 1024);

    // As the periodic job runs it: its own messages would go to the shared log.
    const RunResult result = RunProgram({RuntimeProgram(Qor::kLogRotatorProgram)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    expectReopened(processes, sandbox_.coreLog() + ".0");
    EXPECT_FALSE(FileExists(sandbox_.coreLog() + ".1"));
}
