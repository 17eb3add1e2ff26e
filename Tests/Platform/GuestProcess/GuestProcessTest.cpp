/*
 * Tests guest processes, their memory and the launcher link against a real launcher. Most checks
 * compare two views: what the GuestTask calls return, and what the kernel reports about the
 * process under /proc. Fixture tests get a new harness each, so killing a launcher or a process in
 * one does not disturb the next. The failed starts are tested without the fixture, because they
 * need a LauncherLink that never comes up.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "Platform/Constants.h"
#include "Platform/GuestProcess/LauncherProtocol.h"
#include "Platform/Rendezvous.h"
#include "Tests/Platform/GuestProcess/GuestHarness.h"

using GuestHarness::Harness;

namespace {

constexpr uint64_t kPage = GuestLayout::kPageSize;

std::vector<std::string> Maps(pid_t pid) {
    std::istringstream in(TestSupport::ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The permissions column of the mapping that starts at address.
std::string MapPermissions(pid_t pid, uint64_t address) {
    char prefix[32];
    // The kernel prints start addresses as at least eight lower-case hex digits, so 0x10000000 is
    // looked up as "10000000-". An address in the middle of a mapping finds nothing and gives
    // "none".
    snprintf(prefix, sizeof(prefix), "%08llx-", static_cast<unsigned long long>(address));
    for (const std::string& line : Maps(pid)) {
        if (line.rfind(prefix, 0) == 0) return line.substr(line.find(' ') + 1, 4);
    }
    return "none";
}

std::string CopyIn(GuestTask& task, uint64_t address, size_t length, int* error = nullptr) {
    // The buffer starts as 0xee bytes, so memory that was not copied cannot pass for zero-filled
    // pages or for the expected text. That also exposes a failed copy where the caller does not
    // ask for the error.
    std::string bytes(length, '\xee');
    const int result = task.CopyIn(address, bytes.data(), length);
    if (error != nullptr) *error = result;
    return bytes;
}

class GuestProcess : public ::testing::Test {
protected:
    Harness harness_;
};

}  // namespace

TEST_F(GuestProcess, ForkedProcessesAreEmptyFilteredChildrenOfTheLauncher) {
    auto first = harness_.NewProcess();
    auto second = harness_.NewProcess();
    EXPECT_NE(first->pid(), second->pid());
    for (const auto& task : {first, second}) {
        EXPECT_EQ(TestSupport::ProcessStatusField(task->pid(), "PPid"), std::to_string(harness_.link().pid()));
        // The kernel reports 2 for a process that runs under a seccomp filter.
        EXPECT_EQ(TestSupport::ProcessStatusField(task->pid(), "Seccomp"), "2");
        // Nothing but the trampoline page below the end of the reserved range, and that read and execute only.
        for (const std::string& line : Maps(task->pid())) {
            // The conversion stops at the dash, which leaves the start address of the mapping.
            const uint64_t start = std::stoull(line, nullptr, 16);
            if (start < GuestLayout::kReservedEnd) {
                EXPECT_EQ(line.substr(0, 22), "80001000-80002000 r-xp") << line;
            }
        }
        uint8_t page[GuestLayout::kPageSize];
        iovec local {page, sizeof(page)};
        iovec remote {reinterpret_cast<void*>(GuestLayout::kTrampolineAddress), sizeof(page)};
        // Reads the page by pid, without going through the task's own CopyIn. A full-length result
        // shows that the whole page is readable.
        ASSERT_EQ(process_vm_readv(task->pid(), &local, 1, &remote, 1, 0), static_cast<ssize_t>(sizeof(page)));
        EXPECT_EQ(memcmp(page, GuestLayout::kTrampolineCode.data(), GuestLayout::kTrampolineCode.size()), 0);
        // 0x90 is the one-byte x86 no-op; the last byte stands as a sample of what follows the
        // code on the page.
        EXPECT_EQ(page[GuestLayout::kPageSize - 1], 0x90);
    }
    // The names were only there while they were waited on.
    for (const auto& entry : std::filesystem::directory_iterator(harness_.privateDirectory())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

TEST_F(GuestProcess, MemoryIsAllocatedCopiedProtectedAndFreed) {
    auto task = harness_.NewProcess();
    constexpr uint64_t kBase = 0x10000000;
    ASSERT_EQ(task->Allocate(kBase, 3 * kPage, true), 0);
    EXPECT_EQ(CopyIn(*task, kBase, 3 * kPage), std::string(3 * kPage, '\0'));
    const std::string text = "guest bytes across a page boundary";
    // The text has 34 bytes and starts 10 before the boundary, so 10 land in the first page and 24
    // in the second.
    ASSERT_EQ(task->CopyOut(kBase + kPage - 10, text.data(), text.size()), 0);
    EXPECT_EQ(CopyIn(*task, kBase + kPage - 10, text.size()), text);
    // The s marks a shared mapping: the guest works on the pages of a memory file, not on a
    // private copy.
    EXPECT_EQ(MapPermissions(task->pid(), kBase), "rwxs");

    // An overlap is refused, and the existing page is not replaced.
    EXPECT_EQ(task->Allocate(kBase + kPage, kPage, true), EEXIST);

    int error = 0;
    CopyIn(*task, 0x20000000, 16, &error);
    EXPECT_EQ(error, EFAULT);
    CopyIn(*task, kBase + 3 * kPage - 8, 16, &error);  // runs off the end: a partial copy fails too
    EXPECT_EQ(error, EFAULT);
    CopyIn(*task, GuestLayout::kTaskSize - 8, 16, &error);
    EXPECT_EQ(error, EFAULT);

    ASSERT_EQ(task->Protect(kBase, 3 * kPage, false), 0);
    EXPECT_EQ(MapPermissions(task->pid(), kBase), "r-xs");
    // CopyOut respects the guest's protection, which is why a loader has to copy before it
    // protects.
    EXPECT_EQ(task->CopyOut(kBase, text.data(), text.size()), EFAULT);
    // Protect works only on ranges the task has allocated. The trampoline page is mapped but
    // refused in the same way, so a caller cannot make it writable.
    EXPECT_EQ(task->Protect(0x20000000, kPage, true), EACCES);
    EXPECT_EQ(task->Protect(GuestLayout::kTrampolineAddress, kPage, true), EACCES);
    EXPECT_EQ(MapPermissions(task->pid(), GuestLayout::kTrampolineAddress), "r-xp");

    ASSERT_EQ(task->Deallocate(kBase + kPage, kPage), 0);
    CopyIn(*task, kBase + kPage, 1, &error);
    EXPECT_EQ(error, EFAULT);
    // Freeing the middle page splits the range; the first page keeps its contents, here the 10
    // bytes of text before the boundary.
    EXPECT_EQ(CopyIn(*task, kBase + kPage - 10, 10), text.substr(0, 10));
    // A freed range can be allocated again and is zero-filled.
    ASSERT_EQ(task->Allocate(kBase + kPage, kPage, true), 0);
    EXPECT_EQ(CopyIn(*task, kBase + kPage, 8), std::string(8, '\0'));
}

TEST_F(GuestProcess, CopyRemapIsASnapshotAndSharedRemapSeesWrites) {
    auto source = harness_.NewProcess();
    auto target = harness_.NewProcess();
    constexpr uint64_t kSource = 0x10000000, kCopy = 0x30000000, kShared = 0x40000000;
    ASSERT_EQ(source->Allocate(kSource, 2 * kPage, true), 0);
    ASSERT_EQ(source->CopyOut(kSource + kPage, "before", 6), 0);
    // The fifth argument chooses between a copy (true) and sharing (false), and the last one says
    // whether the new range is writable.
    ASSERT_EQ(target->Remap(kCopy, 2 * kPage, *source, kSource, true, true), 0);
    ASSERT_EQ(target->Remap(kShared, 2 * kPage, *source, kSource, false, true), 0);
    // Written after both remaps, so the copy must still show the old text and the shared range the
    // new one.
    ASSERT_EQ(source->CopyOut(kSource + kPage, "after!", 6), 0);
    EXPECT_EQ(CopyIn(*target, kCopy + kPage, 6), "before");
    EXPECT_EQ(CopyIn(*target, kShared + kPage, 6), "after!");
    ASSERT_EQ(target->CopyOut(kShared, "back", 4), 0);
    EXPECT_EQ(CopyIn(*source, kSource, 4), "back");
    // A snapshot of a snapshot, within one process.
    ASSERT_EQ(target->Remap(kShared + 0x100000, kPage, *target, kCopy + kPage, true, false), 0);
    EXPECT_EQ(CopyIn(*target, kShared + 0x100000, 6), "before");
    EXPECT_EQ(MapPermissions(target->pid(), kShared + 0x100000), "r-xs");

    // The source has only two pages, so a range of three is not fully backed and fails with
    // ENOMEM. The next call fails on the target side, where the range is already taken.
    EXPECT_EQ(target->Remap(0x50000000, 3 * kPage, *source, kSource, false, true), ENOMEM);
    EXPECT_EQ(target->Remap(kCopy, kPage, *source, kSource, false, true), EEXIST);

    // A file of someone else's, shared and copied.
    const int fd = memfd_create("descriptor", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(fd, 2 * kPage), 0);
    ASSERT_EQ(pwrite(fd, "file", 4, kPage), 4);
    auto file = MemoryFile::Adopt(fd);
    ASSERT_EQ(target->Map(0x60000000, kPage, file, kPage, false, true), 0);
    ASSERT_EQ(target->Map(0x60010000, kPage, file, kPage, true, true), 0);
    // The write goes through the descriptor, after both mappings were made: the shared one follows
    // the file and the copied one keeps its contents.
    ASSERT_EQ(pwrite(fd, "FILE", 4, kPage), 4);
    EXPECT_EQ(CopyIn(*target, 0x60000000, 4), "FILE");
    EXPECT_EQ(CopyIn(*target, 0x60010000, 4), "file");
}

// Once the process is gone, calls that change its address ranges still succeed, so cleaning up
// needs no special case, while copying fails with EFAULT even for a range just allocated. Kill on
// an ended process counts as success.
TEST_F(GuestProcess, AnEndedProcessKeepsOnlyTheBooks) {
    auto task = harness_.NewProcess();
    ASSERT_EQ(task->Allocate(0x10000000, kPage, true), 0);
    kill(task->pid(), SIGKILL);
    // SIGKILL takes effect some time after kill returns. Without this wait the calls below could
    // still meet a living process.
    ASSERT_TRUE(TestSupport::WaitForProcessEnd(task->pid()));
    EXPECT_EQ(task->Allocate(0x20000000, kPage, true), 0);
    EXPECT_EQ(task->Protect(0x10000000, kPage, false), 0);
    EXPECT_EQ(task->Deallocate(0x10000000, kPage), 0);
    EXPECT_EQ(task->CopyOut(0x20000000, "x", 1), EFAULT);
    EXPECT_TRUE(task->ended());
    EXPECT_EQ(task->Kill(), 0);
}

// The wait for the hello watches the launcher: one that ends is reported, not waited for. Each failed start says
// which step failed and leaves nothing behind.
TEST(Launcher, AFailedStartNamesItsStep) {
    TestSupport::Sandbox sandbox;
    const std::string directory = Qor::InstancePrivateDir();
    ASSERT_EQ(Rendezvous::MakePrivateDirectory(directory), 0);
    const struct {
        const char* name;
        std::string directory;
        std::string program;
        int error;
        LauncherLink::Step step;
    } cases[] = {
        {"ends without a hello", directory, "/bin/false", ESRCH, LauncherLink::Step::kHello},
        {"missing program", directory, sandbox.root() + "/no-such-program", ENOENT, LauncherLink::Step::kExecute},
        {"no directory for the hello name", sandbox.root() + "/gone", TestSupport::RuntimeProgram("Qor-Pal"), ENOENT,
         LauncherLink::Step::kCheckIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LauncherLink> link;
        // Starts as a step that no case expects, so a Start that fails without setting it is
        // noticed.
        LauncherLink::Step step = LauncherLink::Step::kCreate;
        EXPECT_EQ(LauncherLink::Start(c.directory, c.program, &link, &step), c.error);
        EXPECT_EQ(step, c.step);
        EXPECT_EQ(link, nullptr);
        // With WNOHANG, -1 means there are no children at all; a launcher still running would give
        // 0 and an unreaped one its pid.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(std::filesystem::exists(directory + "/" + Qor::LauncherHelloName(getpid())), false);
    }
}

TEST_F(GuestProcess, AForkRequestToAnEndedLauncherIsReported) {
    kill(harness_.link().pid(), SIGKILL);
    std::shared_ptr<GuestTask> task;
    // Nothing waits after the kill, so the request may go out before or after the launcher is
    // gone. ESRCH and an empty task are expected in both cases.
    EXPECT_EQ(harness_.link().Fork(99, &task), ESRCH);
    EXPECT_EQ(task, nullptr);
}
