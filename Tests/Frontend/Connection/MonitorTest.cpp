// The Monitor against a stand-in for the service's bus written in Python (fake_bus.py), which answers subscriptions
// and video attaches the way a test tells it: every malformed or hostile reply gives its log line and leaves no
// descriptor and no mapping behind. Encodings of the input messages are proven against the real service
// (MonitorServiceTest).

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "Common/Logger.h"
#include "Frontend/Connection/Monitor.h"
#include "Platform/Constants.h"
#include "Tests/Support/FakeBus.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Fixture for the cases that need a bus. SetUp opens the log and a folder for the frame buffer
// files. A test then makes its own FakeBus in the mode it wants, calls connect(), and judges the
// outcome by the return value, the last log line and what HeldFiles still finds. The bus has to
// exist before connect(), which fails without a peer to reach.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        LoggerInit(Qor::kFrontendLogName);
        // A folder of its own lets HeldFiles recognise the test's frame buffer files by their path
        // prefix.
        std::filesystem::create_directory(files());
    }
    void TearDown() override {
        // -1 stands for no open socket, so tests whose connection was refused, or which closed it
        // themselves, have nothing closed here.
        if (socket_ != -1) MonitorClose(socket_);
    }

    std::string log() const { return ReadFile(Qor::LogFilePath(std::string(Qor::kFrontendLogName) + ".log")); }
    std::string files() const { return sandbox_.root() + "/files"; }
    std::string path(const std::string& name) const { return files() + "/" + name; }
    // Stores the result even when it is -1, which keeps TearDown right after a refusal. An earlier
    // socket is overwritten, not closed, so a test that connects repeatedly closes each one first.
    int connect() {
        socket_ = MonitorConnect(Qor::FrontendRendezvousPath("Console").c_str());
        return socket_;
    }

    Sandbox sandbox_;
    int socket_ = -1;
};

// A frame buffer file: the header the guest writes, then zeros up to size bytes.
std::string FrameBufferFile(uint32_t magic, uint32_t offset, uint32_t width, uint32_t height, uint32_t depth,
                            size_t size) {
    // A size below the header's 24 bytes would give a truncated header, since the copy below stops
    // at the smaller of the two.
    std::string bytes(size, '\0');
    // The mode is packed into one word: depth in the low 6 bits, height from bit 6, width from bit
    // 19. 64x32x16 gives 0x2000000 | 0x800 | 0x10 = 0x2000810. The final 1 sets the dirty flag, so
    // that a test can see it being cleared.
    const FrameBufferHeader header {magic, 0, offset, width << 19 | height << 6 | depth, 0, 1};
    memcpy(bytes.data(), &header, std::min(size, sizeof(header)));
    return bytes;
}

// The text of the log's last line, after its prefix.
std::string LastLine(const std::string& log) {
    const std::vector<std::string> lines = SplitLines(log);
    if (lines.empty()) return "";
    const size_t text = lines.back().find("): ");
    // The 3 skips the "): " that ends the prefix; a line without one is returned whole.
    return text == std::string::npos ? lines.back() : lines.back().substr(text + 3);
}

// What the process holds of the test's files: open descriptors and mappings that name them.
std::string HeldFiles(const std::string& folder) {
    // An empty result means that nothing is held. Descriptors and mappings are looked up
    // separately because a mapping outlives the descriptor it was made from.
    std::string held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code form returns an empty path for a descriptor that cannot be resolved,
        // where the other form would throw; an empty path never matches the folder.
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with(folder)) held += "fd " + target + "\n";
    }
    for (const std::string& line : LinesContaining(ReadFile("/proc/self/maps"), folder)) held += "map " + line + "\n";
    return held;
}

}  // namespace

TEST_F(Monitor, VideoAttachTakesOnlyOneRegularFrameBufferFromAWellFormedReply) {
    FakeBus bus("ok");
    // 64 * 32 pixels of 2 bytes are 4096 bytes, which behind the offset of 4096 makes exactly
    // 8192.
    WriteFile(path("fb"), FrameBufferFile(kFrameBufferMagic, 4096, 64, 32, 16, 4096 + 64 * 32 * 2));
    WriteFile(path("small"), "0123456789");
    WriteFile(path("magic"), FrameBufferFile(FourCharCode("vrxx"), 4096, 64, 32, 16, 8192));
    WriteFile(path("width"), FrameBufferFile(kFrameBufferMagic, 4096, 0, 32, 16, 8192));
    // One byte short of the last pixel: 8191 where 8192 are needed.
    WriteFile(path("past"), FrameBufferFile(kFrameBufferMagic, 4096, 64, 32, 16, 4096 + 64 * 32 * 2 - 1));
    // Offset 20 lies inside the 24-byte header, so the pixels would overlap it although the file
    // is large enough.
    WriteFile(path("early"), FrameBufferFile(kFrameBufferMagic, 20, 64, 32, 16, 8192));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_GE(connect(), 0) << log();

    const std::string fb = path("fb");
    // In an answer the first number is the status that the log reports, and the paths at the end
    // are the files whose descriptors go along. Replies refused for other reasons carry
    // descriptors too, which have to be closed all the same.
    const struct {
        std::string answer;
        std::string line;
    } cases[] = {
        {"0 2 31 " + fb, "Invalid video attach response message"},
        {"0 3 32 " + fb, "Invalid video attach response message"},
        {"-1 2 32 " + fb, "Video attach request returned -1"},
        {"-1 2 32", "Video attach request returned -1"},
        {"0 2 32", "Video attach response carries 0 descriptors"},
        {"0 2 32 " + fb + " " + fb, "Video attach response carries 2 descriptors"},
        {"0 2 32 " + fb + " " + fb + " " + fb, "Video attach response carries more control data than expected"},
        {"0 2 32 " + path("fifo"), "Video file descriptor is not a regular file"},
        {"0 2 32 " + path("small"), "Invalid frame buffer size 10"},
        {"0 2 32 " + path("magic"), "Video magic is incorrect: 0x76727878"},
        {"0 2 32 " + path("width"), "Video mode is incorrect"},
        {"0 2 32 " + path("past"), "Video pixels at offset 4096 do not fit into the frame buffer"},
        {"0 2 32 " + path("early"), "Video pixels at offset 20 do not fit into the frame buffer"},
        {"silent", "Timeout waiting for video attach response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The answer has to be set before the attach, which waits for the reply within the call.
        bus.command("attach " + c.answer);
        // A value that no attach would produce, to show that a refused one leaves the caller's
        // length alone.
        int length = -1;
        EXPECT_EQ(MonitorVideoAttach(socket_, &length), nullptr);
        // Taking the bus's line in each round proves that the request went out, even where no
        // reply follows.
        EXPECT_EQ(bus.readLine(), "ATTACH");
        EXPECT_EQ(length, -1);
        EXPECT_EQ(LastLine(log()), c.line);
        EXPECT_EQ(HeldFiles(files()), "");
    }

    bus.command("attach 0 2 32 " + fb);
    int length = 0;
    void* memory = MonitorVideoAttach(socket_, &length);
    ASSERT_NE(memory, nullptr) << log();
    EXPECT_EQ(length, 4096 + 64 * 32 * 2);
    // Shared: what the guest writes shows at once, and what the console writes (the dirty flag) reaches the guest.
    std::string bytes = ReadFile(fb);
    EXPECT_EQ(memcmp(memory, bytes.data(), bytes.size()), 0);
    static_cast<FrameBufferHeader*>(memory)->dirty = 0;
    // Byte 20 is the low byte of the dirty flag, the sixth 32-bit field. It was 1 in the file, so
    // reading 0 proves that the write went through the mapping.
    EXPECT_EQ(ReadFile(fb)[20], '\0');
    EXPECT_NE(HeldFiles(files()).find("map "), std::string::npos);
    EXPECT_EQ(HeldFiles(files()).find("fd "), std::string::npos);  // the mapping stays, the descriptor goes
    // A successful attach hands the mapping to the caller; closing the socket in TearDown is not
    // relied on to release it.
    munmap(memory, static_cast<size_t>(length));
    const std::string lines = log();
    EXPECT_NE(lines.find("Received video FD "), std::string::npos);
    EXPECT_NE(lines.find("Frame buffer size is 8192 bytes"), std::string::npos);
    EXPECT_NE(lines.find("Video mode is 64x32x16"), std::string::npos);
}

TEST(MonitorFrameBufferCheck, HeaderMustDescribePixelsInsideTheMapping) {
    // The valid edge is 24 + 10 * 10 * 2 = 224 bytes, and 223 fails. For the wrapping row,
    // 0xffff0000 + 0x20000 is 0x10000 in 32 bits, which would seem to fit. 0xfffffff0 + 2 does not
    // wrap, but would be negative as a signed number.
    const struct {
        uint32_t magic, offset, width, height, depth;
        int length;
        MONITOR_FRAME_BUFFER_CHECK expected;
    } cases[] = {
        {kFrameBufferMagic, 24, 10, 10, 16, 224, kMonitorFrameBufferValid},
        {kFrameBufferMagic, 24, 10, 10, 16, 223, kMonitorFrameBufferBadExtent},
        {kFrameBufferMagic, 23, 1, 1, 16, 4096, kMonitorFrameBufferBadExtent},
        {kFrameBufferMagic, 0xffff0000, 256, 256, 16, 0x7fffffff, kMonitorFrameBufferBadExtent},  // wraps in 32 bits
        {kFrameBufferMagic, 0xfffffff0, 1, 1, 16, 0x7fffffff, kMonitorFrameBufferBadExtent},
        {kFrameBufferMagic, 24, 1, 1, 1, 25, kMonitorFrameBufferValid},  // a byte holds 1 bit per pixel
        {kFrameBufferMagic, 24, 0, 1, 16, 4096, kMonitorFrameBufferBadMode},
        {kFrameBufferMagic, 24, 1, 0, 16, 4096, kMonitorFrameBufferBadMode},
        {kFrameBufferMagic, 24, 1, 1, 0, 4096, kMonitorFrameBufferBadMode},
        {0, 24, 1, 1, 16, 4096, kMonitorFrameBufferBadMagic},
        {kFrameBufferMagic, 24, 1, 1, 16, 23, kMonitorFrameBufferBadExtent},  // no room for the header itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << " " << c.width << "x" << c.height << "x" << c.depth << " in "
                                          << c.length);
        // Only the header exists in memory, whatever length claims, which allows lengths near 2
        // GB. This works only while the check reads no pixels.
        alignas(FrameBufferHeader) unsigned char memory[sizeof(FrameBufferHeader)] = {};
        const FrameBufferHeader header {c.magic, 0, c.offset, c.width << 19 | c.height << 6 | c.depth, 0, 0};
        memcpy(memory, &header, sizeof(header));
        MONITOR_FRAME_BUFFER_MODE mode;
        EXPECT_EQ(MonitorCheckFrameBuffer(memory, c.length, &mode), c.expected);
        // The mode is filled in even when the verdict is bad, for example for a wrong magic. Below
        // 24 bytes there is no whole header to take it from, and mode may still be uninitialised.
        if (c.length >= 24) {
            EXPECT_EQ(mode.width, c.width);
            EXPECT_EQ(mode.depth, c.depth);
        }
    }
}

TEST(MonitorClamp, CoordinatesStayInTheUnitInterval) {
    EXPECT_EQ(MonitorClampUnitInterval(-0.2f), 0.0f);
    EXPECT_EQ(MonitorClampUnitInterval(0.5f), 0.5f);
    EXPECT_EQ(MonitorClampUnitInterval(1.5f), 1.0f);
    // NaN compares false with everything, so a clamp made of plain comparisons could let it
    // through; it has to come out as 0.
    EXPECT_EQ(MonitorClampUnitInterval(std::nanf("")), 0.0f);
    EXPECT_EQ(MonitorClampUnitInterval(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(MonitorClampUnitInterval(-std::numeric_limits<float>::infinity()), 0.0f);
}

TEST_F(Monitor, SubscriptionRepliesAreChecked) {
    const struct {
        const char* mode;
        const char* line;
    } cases[] = {
        {"ok", nullptr},
        {"short", "Received subscription response with invalid size"},
        {"badcode", "Received subscription response with invalid type: 3"},
        {"status1", "Cannot subscribe to message class 6164696f: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode is fixed when the bus is made, so each case needs a new bus and a new
        // connection.
        FakeBus bus(c.mode);
        ASSERT_GE(connect(), 0) << log();
        EXPECT_EQ(MonitorSubscribe(socket_, kEndpointAudio), c.line == nullptr ? 0 : -1);
        // The request is the same in each case; only the reply differs. The 6164696f in the last
        // case's log line is "adio" in hexadecimal.
        EXPECT_EQ(bus.readLine(), "SUBSCRIBE adio 0");
        if (c.line != nullptr) {
            EXPECT_EQ(LastLine(log()), c.line);
        }
        MonitorClose(socket_);
        // Without this, TearDown would close the last case's descriptor number a second time.
        socket_ = -1;
    }
}

TEST_F(Monitor, OwnSocketIsPrivateAndReplacesWhatWasAtItsPath) {
    FakeBus bus("ok");
    const std::string own = Qor::FrontendRendezvousPath("Console");
    WriteFile(own, "left behind");
    // With an empty umask, the 0600 checked below can only come from the Monitor itself. The old
    // mask is restored before any assertion can leave the test.
    const mode_t saved = umask(0);
    const int fd = connect();
    umask(saved);
    ASSERT_GE(fd, 0) << log();
    struct stat st {};
    // lstat looks at the entry itself, so a link to a socket would not pass.
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    // A path that does not fit into a socket address is refused, not cut to another name.
    const std::string longPath = sandbox_.rendezvous() + "/" + std::string(120, 'x');
    EXPECT_EQ(MonitorConnect(longPath.c_str()), -1);
    EXPECT_NE(LastLine(log()).find("Cannot bind address to socket: File name too long"), std::string::npos);
    // A socket address holds 108 bytes with the terminator, so the first 107 characters are the
    // name that a silent cut would have bound.
    EXPECT_FALSE(FileExists(longPath.substr(0, 107)));
}

TEST_F(Monitor, BusMustBeTheUsersOwnSocket) {
    FakeBus bus("ok");
    const std::string busPath = Qor::InstanceSocketPath();
    const std::string moved = Qor::InstancePrivateDir() + "/moved";
    std::filesystem::rename(busPath, moved);
    // The link leads to the very socket that would be accepted directly, so the refusal is due to
    // the link alone.
    std::filesystem::create_symlink(moved, busPath);
    EXPECT_EQ(connect(), -1);
    EXPECT_NE(LastLine(log()).find("Cannot connect to peer: Socket operation on non-socket"), std::string::npos)
        << log();
    // Removes the link, not its target, and puts the socket back for the second half.
    std::filesystem::remove(busPath);
    std::filesystem::rename(moved, busPath);
    // The link half has already run for every user; only the change of owner needs root.
    if (geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to make";
    ASSERT_EQ(chown(busPath.c_str(), 65534, 65534), 0);
    // Root may connect to any user's socket, so the refusal comes from a check of the owner, not
    // from the file's permissions.
    EXPECT_EQ(connect(), -1);
    EXPECT_NE(LastLine(log()).find("Cannot connect to peer: Operation not permitted"), std::string::npos) << log();
}

// The client's own path lies in /tmp, where anyone may put something first: what another user put there stays
// where it is, and the connection is refused.
TEST_F(Monitor, AnotherUsersEntryAtItsPathStays) {
    const std::optional<uid_t> stranger = StrangerUid();
    if (!stranger) GTEST_SKIP() << kNeedsRootToActAsAnotherUser;
    FakeBus bus("ok");
    const std::string own = Qor::FrontendRendezvousPath("Console");
    WriteFile(own, "theirs");
    ASSERT_EQ(chown(own.c_str(), *stranger, *stranger), 0);
    EXPECT_EQ(connect(), -1);
    EXPECT_NE(LastLine(log()).find("Cannot bind address to socket: Operation not permitted"), std::string::npos)
        << log();
    // The unchanged content shows that the entry was neither removed nor replaced, unlike the
    // user's own leftover in OwnSocketIsPrivateAndReplacesWhatWasAtItsPath.
    EXPECT_EQ(ReadFile(own), "theirs");
}

TEST_F(Monitor, BusThatReadsNothingFailsTheSendInsteadOfHanging) {
    FakeBus bus("deaf");
    ASSERT_GE(connect(), 0) << log();
    const MONITOR_TOUCH_POINT point {0.5f, 0.5f, 1};
    // Unread datagrams pile up until the kernel takes no more; the next send then waits for room,
    // times out and ends the loop. At least one success shows that the connection worked before
    // that.
    int sent = 0;
    while (MonitorSendTouchState(socket_, &point, 1) == 0) ++sent;
    EXPECT_GT(sent, 0);
    EXPECT_NE(LastLine(log()).find("Timeout polling monitor " + std::to_string(socket_)), std::string::npos) << log();
}
