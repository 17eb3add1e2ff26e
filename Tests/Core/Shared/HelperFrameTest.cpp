/*
 * Runs the sample helper as a real process and judges it from outside, by its ready bytes on
 * standard output, the lines a fake bus reports, its log file and its exit code. Most tests share
 * one order: the bus is set up first because the helper subscribes while starting, then the ready
 * bytes are read, then the subscription line, and only then are commands or signals sent. Each
 * line read from the bus is used up, so a skipped read would shift all later comparisons. The log
 * is the evidence for whatever the helper does without answering on the bus.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tests/Support/BusRig.h"
#include "Tests/Support/FakeBus.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// The explicit length keeps the closing NUL, which is part of the report; built from the literal
// alone, the string would stop after "OK".
const std::string kReady("OK\0", 3);

// The sample helper started as the service starts its helpers: standard output is the ready pipe.
class SampleHelper : public ::testing::Test {
protected:
    // Both files are in place before a test body can start a helper.
    void SetUp() override {
        sandbox_.writePreferences("{'Version': '1'}");
        sandbox_.writeGuid("guid");
    }
    // Leaves standard error uncaptured and hands over the child with its ready pipe in stdoutFd;
    // the caller waits for its exit and disposes of it.
    Child start() {
        SpawnOptions options;
        options.captureStderr = false;
        return Spawn({TestProgram("Qor-SampleHelper")}, options);
    }
    bool logShows(const std::string& text) { return WaitForFileText(sandbox_.coreLog(), text); }
    std::string log() { return ReadFile(sandbox_.coreLog()); }

    // GoogleTest builds a new fixture object for each test, so the exact line counts below are not
    // disturbed by another test's log.
    Sandbox sandbox_;
};

}  // namespace

TEST_F(SampleHelper, ReportsReadyAndFollowsTheControlSignals) {
    FakeBus bus("ok");
    Child helper = start();
    ASSERT_EQ(ReadBytes(helper.stdoutFd, 3), kReady);
    EXPECT_EQ(bus.readLine(), "SUBSCRIBE smpl -1");

    // 6869 is "hi" in hex. The helper sends the message back with the same id and body, which is
    // how the tests see that it was handled.
    bus.command("send smpl 2 6869");
    EXPECT_EQ(bus.readLine(), "MESSAGE smpl 2 6869");

    // The echo was read first, so the message has been handled by now and the tables must show
    // exactly 1.
    kill(helper.pid, SIGPWR);
    EXPECT_TRUE(logShows("Sample helper tables: 1 messages received"));

    // The log is moved away, as the rotator does; two SIGHUPs reopen it twice, in order.
    const std::string moved = sandbox_.coreLog() + ".0";
    // A rename does not touch open descriptors, so the helper goes on writing to the moved file
    // until it reopens its log.
    ASSERT_EQ(rename(sandbox_.coreLog().c_str(), moved.c_str()), 0);
    // The first line about the signal still goes to the old file; the reopen follows it.
    kill(helper.pid, SIGHUP);
    // Waiting for this line also keeps the two SIGHUPs apart: a standard signal that is already
    // pending is not queued a second time.
    EXPECT_TRUE(WaitForFileText(moved, "Process control signal thread received signal: Hangup"));
    kill(helper.pid, SIGHUP);
    EXPECT_TRUE(logShows("Process control signal thread received signal: Hangup"));

    // Helpers ignore SIGTERM: only the log line, and the helper still answers.
    kill(helper.pid, SIGTERM);
    EXPECT_TRUE(logShows("received signal: Terminated"));
    // An echo after SIGTERM shows more than the log line does: the message loop is still running.
    bus.command("send smpl 0 00");
    EXPECT_EQ(bus.readLine(), "MESSAGE smpl 0 00");

    kill(helper.pid, SIGUSR1);
    EXPECT_EQ(ExitCode(WaitExit(helper)), 0);
    EXPECT_NE(log().find("Sample helper stopped"), std::string::npos);
    // One Hangup line in each file proves the order: the first signal was logged before the
    // reopen, the second after it.
    EXPECT_EQ(LinesContaining(log(), "received signal: Hangup").size(), 1u);
    EXPECT_EQ(LinesContaining(ReadFile(moved), "received signal: Hangup").size(), 1u);
    EXPECT_EQ(LinesContaining(ReadFile(moved), "Starting sample helper").size(), 1u);
    Dispose(helper);
}

TEST_F(SampleHelper, MalformedDatagramsAreDroppedNotFatal) {
    FakeBus bus("ok");
    Child helper = start();
    ASSERT_EQ(ReadBytes(helper.stdoutFd, 3), kReady);
    EXPECT_EQ(bus.readLine(), "SUBSCRIBE smpl -1");
    // Ten bytes, fewer than the 24 of a message header.
    bus.command("raw 00010203040506070809");
    // A header that claims almost 4 GiB of body.
    bus.command("raw 74736f6800000000706d6c7300000000f0ffffff00000000");
    // 200 hex digits make 100 bytes of 0xff. The header is complete this time, but its length
    // field reads 0xffffffff while only 76 bytes follow.
    bus.command("raw " + std::string(200, 'f'));
    bus.command("send smpl 1 6f6b");
    // The good message was sent last, so its echo means the three bad ones have been dealt with
    // and their log lines can be counted without waiting.
    EXPECT_EQ(bus.readLine(), "MESSAGE smpl 1 6f6b");
    EXPECT_EQ(LinesContaining(log(), "Dropping truncated message").size(), 3u);
    kill(helper.pid, SIGUSR1);
    EXPECT_EQ(ExitCode(WaitExit(helper)), 0);
    Dispose(helper);
}

TEST_F(SampleHelper, CrashWritesTheRegisterDumpAndFramesThenExits1) {
    FakeBus bus("ok");
    Child helper = start();
    ASSERT_EQ(ReadBytes(helper.stdoutFd, 3), kReady);
    EXPECT_EQ(bus.readLine(), "SUBSCRIBE smpl -1");
    bus.command("send smpl 0 6372617368");  // "crash"
    // An ordinary exit code of 1, not death by SIGSEGV: the helper ends itself once the dump is
    // written.
    EXPECT_EQ(ExitCode(WaitExit(helper)), 1);
    const std::string content = log();
    // The register names are those of x86-64. ADDR is the address of the fault, here a null
    // pointer; the texts are searched as parts of lines, so longer values match too.
    for (const char* text : {"Caught Fatal Signal: Segmentation fault", "    ADDR = 00000000", "    RAX = ",
                             "    RIP = ", "    R12 = ", "    CS = ", "FRAME    IP       ARG0", "Terminating process"}) {
        EXPECT_NE(content.find(text), std::string::npos) << text;
    }
    // Frames walk through the helper's own code up to its entry.
    EXPECT_EQ(LinesContaining(content, " Qor-SampleHelper MessageClientProcessBuffer(void const*").size(), 1u) << content;
    EXPECT_EQ(LinesContaining(content, " Qor-SampleHelper HelperChildMain(int (*)())+0x").size(), 1u) << content;
    // First and last occurrence coincide, so the closing line was written once and the crash path
    // was not entered again.
    EXPECT_EQ(content.rfind("Terminating process"), content.find("Terminating process"));
    Dispose(helper);
}

TEST_F(SampleHelper, FatalErrorDumpsTheStackThroughTheExitHook) {
    FakeBus bus("ok");
    Child helper = start();
    ASSERT_EQ(ReadBytes(helper.stdoutFd, 3), kReady);
    EXPECT_EQ(bus.readLine(), "SUBSCRIBE smpl -1");
    bus.command("send smpl 0 646965");  // "die"
    EXPECT_EQ(ExitCode(WaitExit(helper)), 1);
    const std::string content = log();
    // The offsets are compared to check the order in the log: the reason, then the stack, then the
    // closing line.
    const size_t died = content.find("Sample helper was asked to die");
    const size_t header = content.find("FRAME    IP");
    const size_t last = content.find("Process terminating due to fatal error");
    ASSERT_NE(died, std::string::npos);
    EXPECT_LT(died, header);
    EXPECT_LT(header, last);
    EXPECT_EQ(LinesContaining(content, " HelperChildMain(int (*)())+0x").size(), 1u) << content;
    Dispose(helper);
}

TEST_F(SampleHelper, FailedSubscriptionNeverReportsReady) {
    FakeBus bus("status1");
    Child helper = start();
    // Reads until the pipe is closed. An empty result therefore means that no ready byte was sent
    // in the helper's whole life, not merely that none has come yet.
    EXPECT_EQ(ReadAll(helper.stdoutFd), "");
    EXPECT_EQ(ExitCode(WaitExit(helper)), 1);
    EXPECT_NE(log().find("Cannot connect to KAL: No such device"), std::string::npos);
    Dispose(helper);
}

TEST_F(SampleHelper, LeavesWhenItsParentDiesEvenUnderASubreaper) {
    // Orphaned descendants now pass to this process. That lets the test collect the helper's exit
    // status, and it means the helper cannot rely on its new parent being pid 1.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    FakeBus bus("ok");
    // An intermediate parent starts the helper, waits for its ready bytes and reports its pid.
    const std::string intermediate =
        "import subprocess, sys\n"
        "helper = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE)\n"
        "assert helper.stdout.read(3) == b'OK\\0'\n"
        "print(helper.pid, flush=True)\n"
        "sys.stdin.read()\n";
    // The intermediate parent blocks reading this pipe. O_CLOEXEC keeps the write end out of the
    // children; a copy held there would prevent end of file.
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    SpawnOptions options;
    options.stdinFd = input[0];
    Child parent = Spawn({QOR_PYTHON, "-c", intermediate, TestProgram("Qor-SampleHelper")}, options);
    close(input[0]);
    std::string pidText;
    // Reads byte by byte up to the newline; an empty read, when the pipe is closed early, ends the
    // loop as well.
    for (std::string c; (c = ReadBytes(parent.stdoutFd, 1)) != "\n" && !c.empty();) pidText += c;
    const pid_t helper = std::stoi(pidText);

    // SIGKILL cannot be caught, so the parent has no chance to stop the helper or tell it
    // anything.
    kill(parent.pid, SIGKILL);
    EXPECT_TRUE(WaitExit(parent).has_value());
    // The helper now belongs to this process (the subreaper), not to init.
    EXPECT_TRUE(WaitForProcessEnd(helper));
    int status = 0;
    // Collects the orphan, which stays a zombie until its new parent waits for it, and yields the
    // status checked next.
    EXPECT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string content = log();
    EXPECT_NE(content.find("Parent process has died, calling dead parent handler"), std::string::npos);
    EXPECT_NE(content.find("Sample helper stopped"), std::string::npos);
    // Held open until now so that the intermediate parent ended by the kill and not by end of file
    // on its input.
    close(input[1]);
    Dispose(parent);
    // The setting belongs to the whole process and would otherwise carry over into later tests.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SampleHelper, ServesTheBusRigAsItWouldServeTheService) {
    BusRig bus;
    ASSERT_TRUE(bus.startHelper(TestProgram("Qor-SampleHelper")));
    EXPECT_TRUE(bus.subscribed(FourCharCode("smpl"), -1));
    // The echo keeps id 4 and the body, while its source is the host endpoint.
    ASSERT_TRUE(bus.send(FourCharCode("smpl"), 4, "ping"));
    const std::optional<BusMessage> echo = bus.receive();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->header.source.type, kEndpointHost);
    EXPECT_EQ(echo->header.target.id, 4);
    EXPECT_EQ(echo->body, "ping");
    EXPECT_EQ(ExitCode(bus.stopHelper()), 0);
}
