// Qor-Kal's start-up and shutdown, its private directory, and the guests and kernel images that stop it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <functional>
#include <regex>

#include "Platform/Constants.h"
#include "Tests/Core/Kal/KalRig.h"
#include "Tests/Core/Kal/KernelImageBuilder.h"

namespace {

using namespace KalRig;

// The parameter is the number of the signal that stops the service, so the whole boot and stop
// sequence runs once for each signal.
class KalStop : public KalService, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(KalStop, BootsTheGuestAndStopsInOrder) {
    configure(QOR_TEST_GUEST_KERNEL, "boot");
    Child kal = start();
    // Waiting for tick 100 puts the stop signal into a guest that is fully booted and running its
    // clock. The lower bound of 100 delivered ticks at the end rests on this wait too.
    ASSERT_TRUE(logShows("guest: Clock tick 100")) << log();

    // The pid file and the private directory are checked while the service still runs, because a
    // clean stop removes the pid file. lstat does not follow links, so a link to some directory
    // would not pass for the directory itself.
    EXPECT_EQ(ReadFile(Qor::InstancePidFile()), std::to_string(kal.pid) + "\n");
    struct stat st {};
    ASSERT_EQ(lstat(Qor::InstancePrivateDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    kill(kal.pid, GetParam());
    // The log is read only after the exit has been collected, so the text below already holds the
    // shutdown lines.
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0);
    Dispose(kal);

    const std::string signalName = GetParam() == SIGUSR1 ? "User defined signal 1" : "Terminated";
    const std::string text = log();
    // HelperPid gives -1 when a helper never reported its pid. The expected text then becomes "Got
    // PID -1", and the ordered comparison fails there.
    const pid_t blockDevice = HelperPid(text, "block device");
    const pid_t network = HelperPid(text, "network");
    const pid_t sharedFolder = HelperPid(text, "shared folder");
    // Several of these values follow from the rig. Only the first %USERGUID% of the boot
    // parameters is replaced; the second stays as written. 64 << 20 is 67108864 bytes, or
    // 0x4000000, which added to 0x10000000 gives the range end 0x14000000. The initrd content is
    // 18 characters long, and the guest prints the first 16 of them. Other lines may stand between
    // the expected ones, as only their order is compared.
    ExpectInOrder(text, {
        "Starting Tervalonix Orvanta KAL version 9.8.7",
        "Using Android guest configuration:",
        "    Command Line -> qor.scenario=boot guid=GUID-1 again=%USERGUID%",
        "    Kernel Path  -> " QOR_TEST_GUEST_KERNEL,
        "    Initrd Path  -> " + initrd_,
        "    Memory Size  -> 67108864",
        "Verifying ELF kernel image",
        "Allocating kernel memory range 10000000-14000000",
        "Got base address 0x10000000",
        "Initrd size 18 bytes",
        "Using guest frame buffer mode 320x200x16",
        "Using runtime directory " QOR_RUNTIME_DIR,
        "Using host message buffer size of ",
        "Using temporary directory " + Qor::InstancePrivateDir(),
        "Spawning block device helper process",
        "HelperParentSpawnChild: using path " QOR_RUNTIME_DIR "/Qor-BlockDevice",
        "Got PID " + std::to_string(blockDevice),
        "Spawning network helper process",
        "HelperParentSpawnChild: using path " QOR_RUNTIME_DIR "/Qor-Network",
        "Got PID " + std::to_string(network),
        "Spawning shared folder helper process",
        "HelperParentSpawnChild: using path " QOR_RUNTIME_DIR "/Qor-SharedFolder",
        "Got PID " + std::to_string(sharedFolder),
        "Calling entry point at 0x",
        "guest: RAM disk starts with QOR-INITRD-CONTE",
        "guest: Boot checks passed",
        "guest: Clock started",
        "guest: Clock tick 100",
        "Process control signal thread received signal: " + signalName,
        "guest: Clock delivered",
        "Guest kernel returned 0",
        "Stopping helper parent watcher thread",
        // Each helper is asked to stop and has ended before the next one is asked.
        "Stopping block device helper process PID " + std::to_string(blockDevice),
        "Block device helper process exiting",
        "Stopped block device helper process",
        "Stopping network helper process PID " + std::to_string(network),
        "Network helper process exiting",
        "Stopped network helper process",
        "Stopping shared folder helper process PID " + std::to_string(sharedFolder),
        "Shared folder helper process exiting",
        "Stopped shared folder helper process",
        "Shutdown complete, exiting",
    });
    // The service's own last line (the launcher leaves after it, in its own time).
    const std::vector<std::string> own = LinesContaining(text, "Qor-Kal(");
    ASSERT_FALSE(own.empty());
    // The text after "): " is the message without the program name and ids, so the comparison is
    // exact and does not depend on the pid.
    EXPECT_EQ(own.back().substr(own.back().find("): ") + 3), "Shutdown complete, exiting");
    EXPECT_FALSE(FileExists(Qor::InstancePidFile()));
    EXPECT_FALSE(FileExists(Qor::InstanceSocketPath()));
    for (const pid_t helper : {blockDevice, network, sharedFolder}) {
        // The stop came from the service's SIGUSR1, not from the helper noticing that its parent was gone.
        bool askedToStop = false;
        // With SIGUSR1 as the parameter the service logs the same words for its own signal, so
        // finding the text is not enough: the pid in the line's prefix must be the helper's.
        for (const std::string& line : LinesContaining(text, "received signal: User defined signal 1")) {
            askedToStop = askedToStop || LineIds(line).first == helper;
        }
        EXPECT_TRUE(askedToStop) << helper;
    }

    // The period runs from the start of each tick, so the count never runs ahead of the time, and a late tick is
    // caught up at once.
    std::smatch match;
    // The upper bound allows one tick for each 10 ms and two more for rounding at the edges; the
    // lower bound accepts half that rate, for a busy machine. For 1000 ms, anything from 100 to
    // 102 ticks passes, and for 1500 ms anything from 100 to 152.
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(Clock delivered (\d+) ticks in (\d+) ms)")));
    const long ticks = std::stol(match[1]);
    const long milliseconds = std::stol(match[2]);
    EXPECT_GE(ticks, 100);
    EXPECT_LE(ticks, milliseconds / 10 + 2);
    EXPECT_GE(ticks, milliseconds / 20);
}

// Both signals must lead to the same orderly stop with exit code 0.
INSTANTIATE_TEST_SUITE_P(Signals, KalStop, ::testing::Values(SIGUSR1, SIGTERM));

TEST_F(KalService, FrameBufferFileShowsTheTestPattern) {
    configure(QOR_TEST_GUEST_KERNEL, "boot");
    Child kal = start();
    // The guest reports the frame buffer as ready before the directory is searched; an earlier
    // look could find no file or one without the pattern.
    ASSERT_TRUE(logShows("guest: Frame buffer ready: 320x200")) << log();

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Qor::InstancePrivateDir())) {
        if (entry.path().filename().string().starts_with("vmalloc-framebuffer-")) files.push_back(entry.path());
    }
    // Exactly one file may match, and the assertion also guards the files[0] accesses below
    // against an empty list.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(std::filesystem::path(files[0]).filename().string(),
                                 std::regex("vmalloc-framebuffer-[0-9a-f]{8}")));

    // Python maps the file as the front-end does and reads the header and the eight bars on its own.
    const RunResult python = RunPython(R"(
import mmap, struct, sys
with open(sys.argv[1], 'rb') as f:
    m = mmap.mmap(f.fileno(), 0, mmap.MAP_SHARED, mmap.PROT_READ)
magic, _, offset, mode, _, dirty = struct.unpack_from('<6I', m, 0)
width, height, depth = mode >> 19, (mode >> 6) & 0x1fff, mode & 0x3f
print(struct.pack('>I', magic).decode(), offset, width, height, depth, dirty)
def rgb565(r, g, b): return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)
bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
wrong = 0
for y in (0, height // 2, height - 1):
    for x in range(width):
        pixel, = struct.unpack_from('<H', m, offset + 2 * (y * width + x))
        wrong += pixel != rgb565(*bars[x * 8 // width])
print('wrong pixels', wrong)
)", {files[0]});
    EXPECT_EQ(python.status, 0) << python.err;
    // The script reads the magic as a little-endian number and prints it big-endian, so "vrxv"
    // stands in the file as the bytes "vxrv". The mode packs width, height and depth as 320 << 19
    // | 200 << 6 | 16, which is 0x0a003210. Each of the eight bars is 40 pixels wide, so x = 39
    // still belongs to the first and x = 40 to the second. Rows 0, 100 and 199 are compared, 960
    // pixels in all.
    EXPECT_EQ(python.out, "vrxv 4096 320 200 16 1\nwrong pixels 0\n");

    // The service is stopped only now, so the file was mapped and read while its owner was alive.
    kill(kal.pid, SIGUSR1);
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0);
    Dispose(kal);
}

TEST_F(KalService, AnyArgumentGivesTheUsageLine) {
    // Usable settings are in place, so the exit code 1 below comes from the argument and not from
    // a missing configuration.
    configure(QOR_TEST_GUEST_KERNEL, "boot");
    const RunResult result = RunProgram({RuntimeProgram(Qor::kKalProgram), "start"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Usgae: Kal\n");
}

TEST_F(KalService, OldPrivateDirectoryMakesWayForAFreshOne) {
    const std::string dir = Qor::InstancePrivateDir();
    // This folder lies outside the private directory and is reached only through the links that
    // the cases plant. Its file "keep" shows whether the clean-up followed one of them.
    const std::string outside = sandbox_.root() + "/outside";
    std::filesystem::create_directories(outside);
    WriteFile(outside + "/keep", "keep");
    // Each case is a function because the old state has to be built inside the loop, after the
    // leftovers of the previous run are gone.
    const struct {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"nested tree with a link out",
         [&] {
             // The tree is two levels deep, so removing it takes recursion, and the link sits
             // inside a subfolder where that recursion meets it. Mode 0755 differs from the 0700
             // expected afterwards, so a directory that was merely reused with its old mode would
             // show.
             std::filesystem::create_directories(dir + "/a/b");
             WriteFile(dir + "/a/b/file", "old");
             WriteFile(dir + "/vmalloc-old-00000001", "old");
             std::filesystem::create_directory_symlink(outside, dir + "/a/link");
             chmod(dir.c_str(), 0755);
         }},
        {"link in place of the directory", [&] { std::filesystem::create_directory_symlink(outside, dir); }},
    };
    // The "bug" scenario makes the service end by itself with status 1 once the guest runs. By
    // then the private directory has been set up, and no signal is needed to get the service to
    // exit.
    configure(QOR_TEST_GUEST_KERNEL, "bug");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(dir);
        c.prepare();
        EXPECT_EQ(runToEnd(), 1);
        struct stat st {};
        // In the second case stat would follow a link that was left in place and report the
        // outside folder as a directory; lstat reports the link.
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Only what this run made may be there: the helpers' bus sockets until they notice that the service is
        // gone (the pid file went with the service's exit).
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename();
            if (!name.starts_with("device-helper-")) entries.push_back(name);
        }
        EXPECT_EQ(entries, std::vector<std::string> {});
        EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
    }
}

// Another local user can create the private folder in /tmp before the service starts: a folder of theirs is
// refused and never entered, whatever it holds.
TEST_F(KalService, AnotherUsersPrivateFolderIsRefused) {
    // Files and processes of a second user can only be made with root rights, so the test is
    // skipped without them.
    const std::optional<uid_t> stranger = StrangerUid();
    if (!stranger) GTEST_SKIP() << kNeedsRootToActAsAnotherUser;
    sandbox_.openRendezvousToEveryone();
    const std::string dir = Qor::InstancePrivateDir();
    SpawnOptions asStranger;
    asStranger.user = stranger;
    // The folder is open to everyone, so its mode would not keep the service out; the owner alone
    // has to be the reason for the refusal. The file one level down shows whether anything was
    // emptied.
    const RunResult made = RunProgram({kSystemPython, "-c", R"(
import os, sys
os.mkdir(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
os.mkdir(sys.argv[1] + '/inside')
open(sys.argv[1] + '/inside/theirs', 'w').write('theirs')
)", dir}, asStranger);
    ASSERT_EQ(made.status, 0) << made.err;

    configure(QOR_TEST_GUEST_KERNEL, "boot");
    EXPECT_EQ(runToEnd(), 1);
    EXPECT_EQ(ReadFile(dir + "/inside/theirs"), "theirs");
    ExpectInOrder(log(), {"Refusing to use temporary directory " + dir + ": it belongs to user " +
                              std::to_string(*stranger),
                          "Process terminating due to fatal error"});
    // The refusal comes before the first helper is started, so no helper ever works in a folder
    // that belongs to someone else.
    EXPECT_EQ(LinesContaining(log(), "Spawning").size(), 0u);

    // The same for what they put where the bus will be.
    RemoveTree(sandbox_.coreLog());
    // The private folder is still the stranger's during this second run. The bind message can
    // therefore appear only if the bus is set up before that folder is examined, which the bus
    // left by the first run also shows.
    const std::string bus = Qor::InstanceSocketPath();
    RemoveTree(bus);  // the bus of the run above
    WriteFile(bus, "theirs");
    ASSERT_EQ(chown(bus.c_str(), *stranger, *stranger), 0);
    EXPECT_EQ(runToEnd(), 1);
    EXPECT_EQ(ReadFile(bus), "theirs");
    // The reason is the text for EPERM. A plain bind to an existing path would give "Address
    // already in use" instead, and the file's unchanged content shows that it was not replaced
    // either.
    ExpectInOrder(log(), {"Cannot bind host message socket " + bus + ": Operation not permitted",
                          "Process terminating due to fatal error"});
}

// A folder of the service's own user that others could write to (left with an open mode) may hold folders of
// another user, who swaps them for links to the victim's files while the clean-up empties the tree. What was
// swapped is removed as a link; nothing outside the tree is touched.
TEST_F(KalService, FoldersSwappedForLinksDuringTheCleanUpAreNotFollowed) {
    const std::optional<uid_t> stranger = StrangerUid();
    if (!stranger) GTEST_SKIP() << kNeedsRootToActAsAnotherUser;
    sandbox_.openRendezvousToEveryone();
    const std::string dir = Qor::InstancePrivateDir();
    const std::string victim = sandbox_.root() + "/victim";
    constexpr int kFolders = 8;
    // The victim's folders are named d0 to d7, the same names the script uses, so a followed link
    // would lead straight to a file called "precious".
    for (int i = 0; i < kFolders; ++i) {
        std::filesystem::create_directories(victim + "/d" + std::to_string(i));
        WriteFile(victim + "/d" + std::to_string(i) + "/precious", "precious");
    }
    std::filesystem::create_directory(dir);
    // The mode is set separately because the one given at creation is cut by the umask. Without
    // write access for others the stranger could not create the folder "a" inside.
    chmod(dir.c_str(), 0777);

    // The stranger fills folders of their own, and as soon as the first file goes, swaps every other folder for a
    // link to the victim's folder of the same name, through a descriptor of the folder above (which needs no way
    // through the private folder any more).
    SpawnOptions asStranger;
    asStranger.user = stranger;
    // The 2000 files in each of the eight folders give the clean-up 16000 entries to remove, which
    // leaves time for the swap. The read on the watch blocks until something in a watched folder
    // changes; the folder it names is already being emptied and is left alone, so up to seven are
    // swapped. A folder that is already gone raises OSError and is passed over. The renamed
    // originals stay beside the links, so the clean-up has to cope with those as well.
    Child swapper = Spawn({kSystemPython, "-c", R"(
import ctypes, os, struct, sys
top, victim, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = ['d%d' % i for i in range(count)]
os.mkdir(top + '/a')
os.chmod(top + '/a', 0o777)
above = os.open(top + '/a', os.O_RDONLY | os.O_DIRECTORY)
for name in names:
    os.mkdir(name, dir_fd=above)
    folder = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=above)
    for i in range(2000):
        os.close(os.open('f%d' % i, os.O_WRONLY | os.O_CREAT, 0o666, dir_fd=folder))
    os.close(folder)
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init()
watched = {libc.inotify_add_watch(watch, ('%s/a/%s' % (top, name)).encode(), 0x200): name for name in names}
print('ready', flush=True)
first = watched[struct.unpack_from('i', os.read(watch, 4096))[0]]
for name in names:
    if name == first:
        continue
    try:
        os.rename(name, 'x' + name, src_dir_fd=above, dst_dir_fd=above)
        os.symlink(victim + '/' + name, name, dir_fd=above)
    except OSError:
        pass
print('swapped', flush=True)
)", dir, victim, std::to_string(kFolders)}, asStranger);
    // "ready" is printed after all watches are in place. Starting the service before it arrives
    // could let the first removals go unnoticed.
    ASSERT_EQ(ReadBytes(swapper.stdoutFd, 6), "ready\n") << ReadAll(swapper.stderrFd);

    configure(QOR_TEST_GUEST_KERNEL, "bug");
    EXPECT_EQ(runToEnd(), 1);
    // This line proves that the watch fired and the loop of swaps ran to its end while the service
    // was cleaning up.
    EXPECT_EQ(ReadBytes(swapper.stdoutFd, 8), "swapped\n") << ReadAll(swapper.stderrFd);
    for (int i = 0; i < kFolders; ++i) {
        EXPECT_EQ(ReadFile(victim + "/d" + std::to_string(i) + "/precious"), "precious") << i;
    }
    // The guest's own fatal line shows that the service got past the clean-up and booted, so
    // status 1 does not come from a failure in the private directory.
    ExpectInOrder(log(), {"Using temporary directory " + dir, "BUG: guest/faults.c:42"});
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Neither the stranger's folder nor the renamed folders and links in it may survive the
    // clean-up.
    EXPECT_FALSE(FileExists(dir + "/a"));
}

// Guests that break a rule of the host call table: the fatal line, then the crash handler's exit with status 1.
TEST_F(KalService, BrokenRulesStopTheService) {
    // The scenario name is passed to the guest on its command line and picks the rule it breaks;
    // the line is the message expected from the service or guest for it.
    const struct {
        const char* scenario;
        const char* line;
    } cases[] = {
        {"bug", "BUG: guest/faults.c:42"},
        {"token-not-held", "_InterruptTokenRelease() token not held"},
        {"enable-without-thread", "InterruptEnable() with no thread context"},
        {"cpu-not-owned", "Thread does not own CPU lock"},
        {"stack-too-small", "Kernel thread stack size 0x7fff too small"},
        {"file-descriptor-size", "DescriptorFileExtend invalid size 0x1388"},
        {"read-past-descriptor", "Cannot find descriptor memory chunk at offset 8192"},
        {"memory-descriptor-map", "DescriptorMemoryMap() TODO: guest-memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Without a fresh log, the lines of an earlier scenario could satisfy the checks for this
        // one.
        RemoveTree(sandbox_.coreLog());
        configure(QOR_TEST_GUEST_KERNEL, c.scenario);
        EXPECT_EQ(runToEnd(), 1);
        // The first text proves that the guest reached the scenario, so a failure during start-up
        // cannot pass for the broken rule.
        ExpectInOrder(log(), {"Running scenario " + std::string(c.scenario), c.line, "Terminating due to fatal error"});
        EXPECT_EQ(LinesContaining(log(), "Guest kernel returned").size(), 0u);
    }
}

// Crafted kernel images: every malformed one ends with its fatal line and status 1, never with a crash.
TEST_F(KalService, KernelImageChecks) {
    const std::string kernel = sandbox_.root() + "/kernel";
    // Guest memory is 1 MiB here, and the size limits in the cases below are built from this
    // value.
    const uint32_t memory = 0x100000;
    // This helper changes the specification before the image is built, so offsets and tables stay
    // consistent with each other. The next one overwrites bytes of a finished valid image, for
    // header fields that the specification does not offer.
    auto image = [](auto change) {
        KernelImageSpec spec;
        change(spec);
        return BuildKernelImage(spec);
    };
    auto patched = [](auto patch) {
        std::string bytes = BuildKernelImage({});
        patch(bytes);
        return bytes;
    };
    const std::string valid = BuildKernelImage({});
    // The buffer has 64 bytes, just enough to pass the length check that the 63-byte case fails.
    // It is laid out as a 52-byte ELF32 header followed by a program header. Read as ELF64, offset
    // 52 is the header size field, where the PT_LOAD value 1 now stands instead of 64, so the size
    // check rejects it before the machine or class is looked at.
    std::string elf32(64, '\0');
    // The literal is split after \x7f because the E that follows is a hex digit and would be taken
    // into the escape.
    memcpy(elf32.data(), "\x7f" "ELF\x01\x01\x01", 7);
    PatchImage<uint16_t>(elf32, 18, EM_386);
    PatchImage<uint16_t>(elf32, 40, 52);
    PatchImage<uint32_t>(elf32, 52, PT_LOAD);
    const std::string verify = "Cannot verify ELF image for " + kernel + ": Invalid argument";

    // Several cases sit right at a limit. An _end of text + 0x100000 just fits, and one byte more
    // is too large. An entry at text + 0x100000 is the first address past guest memory. The moved
    // section table leaves room for one header where six are announced. The last case leaves
    // 0x1000 bytes above the kernel for an initrd of 0x1001. Since lines are compared in order,
    // the specific reason must come before the general message.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
        uint32_t initrdSize;
        int status;
    } cases[] = {
        {"valid, memory just large enough", image([](KernelImageSpec& s) { s.end = s.text + memory; }),
         {"Guest kernel returned 0", "Shutdown complete, exiting"}, 0, 0},
        {"too short", valid.substr(0, 63), {"Buffer too short for ELF header", verify}, 0, 1},
        {"header size", patched([](std::string& b) { PatchImage<uint16_t>(b, 52, 52); }),
         {"ELF header size is invalid", verify}, 0, 1},
        {"32-bit image", elf32, {"ELF header size is invalid", verify}, 0, 1},
        {"magic", patched([](std::string& b) { b[1] = 'X'; }), {"ELF magic is invalid", verify}, 0, 1},
        {"machine", patched([](std::string& b) { PatchImage<uint16_t>(b, 18, EM_386); }),
         {"Incorrect ELF machine architecture", verify}, 0, 1},
        {"class", patched([](std::string& b) { b[EI_CLASS] = ELFCLASS32; }),
         {"Incorrect ELF machine architecture", verify}, 0, 1},
        {"section table past the end",
         patched([](std::string& b) { PatchImage<uint64_t>(b, 40, b.size() - sizeof(Elf64_Shdr)); }),
         {"ELF image does not contain section headers", verify}, 0, 1},
        {"missing entry symbol", image([](KernelImageSpec& s) { s.entrySymbol = false; }),
         {"Cannot lookup symbol qor_EntryPoint", "Cannot lookup required symbols"}, 0, 1},
        {"memory too small", image([](KernelImageSpec& s) { s.end = s.text + memory + 1; }),
         {"Memory size is too small to load kernel"}, 0, 1},
        {"entry outside guest memory", image([](KernelImageSpec& s) { s.entry = s.text + memory; }),
         {"Kernel image lies outside the guest address range"}, 0, 1},
        {"guest range above 4 GiB", image([](KernelImageSpec& s) {
             // 0x100000000 is the first address that needs more than 32 bits. _end and .bss move
             // along with it, so the image keeps its size of 0x2000 and breaks no other rule.
             s.text = s.entry = 0x100000000;
             s.end = s.text + 0x2000;
             s.bssAddress = s.text + 0x1000;
         }),
         {"Kernel image lies outside the guest address range"}, 0, 1},
        {"unaligned guest range", image([](KernelImageSpec& s) { s.text = s.entry = 0x20000800; }),
         {"Trying to dump vmmap for PID", "Cannot map guest kernel memory"}, 0, 1},
        {"section bytes outside the image", image([](KernelImageSpec& s) { s.textOffset = 0x100000; }),
         {"Cannot load section .text", "Cannot load ELF sections"}, 0, 1},
        {"section outside guest memory", image([](KernelImageSpec& s) { s.bssAddress = s.text + memory; }),
         {"Cannot load section .bss", "Cannot load ELF sections"}, 0, 1},
        {"initrd over the kernel", image([](KernelImageSpec& s) { s.end = s.text + memory - 0x1000; }),
         {"Initrd at " + initrd_ + " does not fit into guest memory above the kernel"}, 0x1001, 1},
    };
    // The settings name only paths and the memory size, so one configuration serves all cases; the
    // loop replaces the files behind those paths.
    configure(kernel, "boot", memory);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(sandbox_.coreLog());
        WriteFile(kernel, c.bytes);
        // A size of 0 writes an empty initrd, which still has to exist; the valid case shows that
        // the service accepts it.
        WriteFile(initrd_, std::string(c.initrdSize, 'i'));
        EXPECT_EQ(runToEnd(), c.status);
        ExpectInOrder(log(), c.lines);
        // A malformed image ends with "Process terminating", unlike the "Terminating due to fatal
        // error" of guests that break a rule. As the last line it also shows that nothing ran
        // after it.
        if (c.status == 1) {
            EXPECT_NE(LastLine(log()).find("Process terminating due to fatal error"), std::string::npos) << log();
        }
    }

    // The kernel is valid again, so the absent initrd is the one thing left that can stop the
    // start.
    RemoveTree(initrd_);
    RemoveTree(sandbox_.coreLog());
    WriteFile(kernel, valid);
    EXPECT_EQ(runToEnd(), 1);
    ExpectInOrder(log(), {"Cannot open initrd at " + initrd_ + ": No such file or directory"});
}
