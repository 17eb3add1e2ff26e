// The socket layer on the Unix transport: the renderer's socket in the test's rendezvous root, exact reads and
// writes with their byte totals, and who may use the socket.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "Opengl/Common/PgaSocket.h"
#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

class PgaSocketLayer : public ::testing::Test {
protected:
    // The transport is chosen for the whole process, and the transport test at the end of this
    // file changes it, so each test here chooses it again.
    void SetUp() override { ASSERT_EQ(PgaSocketLibInit(PGA_TRANSPORT_UNIX), 0); }
    void TearDown() override { PgaSocketDestroy(&server_); }

    // A connected pair: the server's accepted end and a client.
    void Connect(PgaSocket* client, PgaSocket** accepted) {
        // The server has to listen before the client connects. Accepting waits for a peer, so it
        // runs on a thread of its own, and the join makes its result visible here. The caller
        // destroys and deletes the accepted socket.
        ASSERT_EQ(PgaSocketInitServer(&server_), 0);
        std::thread acceptor([&] { *accepted = PgaSocketAccept(&server_); });
        ASSERT_EQ(PgaSocketInit(client), 0);
        ASSERT_EQ(PgaSocketInitClient(client), 0);
        acceptor.join();
        ASSERT_NE(*accepted, nullptr);
    }

    Sandbox sandbox_;
    PgaSocket server_;
};

// Closing a bound Unix socket does not remove its file, so this leaves a socket file that nobody
// listens on, as a server that died would.
void BindSocketFile(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never copied over, so the path stays
    // terminated.
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
}

}  // namespace

TEST_F(PgaSocketLayer, ExactReadsAndWritesCountTheirBytes) {
    PgaSocket client;
    PgaSocket* accepted = nullptr;
    Connect(&client, &accepted);
    struct stat st {};
    ASSERT_EQ(lstat(Qor::RendererSocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The totals cover the whole process, so only differences are compared: 11 bytes each way, the
    // empty write adding nothing.
    uint64_t read0 = 0, written0 = 0;
    PgaSocketGetGlobalStats(&read0, &written0);
    EXPECT_EQ(PgaSocketWriteAll(&client, "hello world", 11), 0);
    EXPECT_EQ(PgaSocketWriteAll(&client, "", 0), 0);
    char buffer[11] = {};
    EXPECT_EQ(PgaSocketReadAll(accepted, buffer, 11), 0);
    EXPECT_EQ(std::string(buffer, 11), "hello world");
    uint64_t read1 = 0, written1 = 0;
    // Either total may be left out by passing null.
    PgaSocketGetGlobalStats(&read1, nullptr);
    PgaSocketGetGlobalStats(nullptr, &written1);
    EXPECT_EQ(read1 - read0, 11u);
    EXPECT_EQ(written1 - written0, 11u);

    // The peer closes after part of what the reader waits for: -1, and nothing counted.
    EXPECT_EQ(PgaSocketWriteAll(&client, "abc", 3), 0);
    PgaSocketDestroy(&client);
    EXPECT_EQ(client.fd, -1);
    // Three of the five bytes arrive, then the stream ends.
    EXPECT_EQ(PgaSocketReadAll(accepted, buffer, 5), -1);
    uint64_t read2 = 0;
    PgaSocketGetGlobalStats(&read2, nullptr);
    EXPECT_EQ(read2, read1);
    // Writing to a closed peer fails with an error, not with SIGPIPE.
    EXPECT_NE(PgaSocketWriteAll(accepted, buffer, 5) + PgaSocketWriteAll(accepted, buffer, 5), 0);
    // Destroying closes the descriptor but does not free the object, which accepting allocated.
    PgaSocketDestroy(accepted);
    delete accepted;
}

TEST_F(PgaSocketLayer, StaleSocketOfTheUserIsReplaced) {
    // Binding to a path that exists fails, so a connection here shows that the server removed the
    // old file first.
    BindSocketFile(Qor::RendererSocketPath());
    PgaSocket client;
    PgaSocket* accepted = nullptr;
    Connect(&client, &accepted);
    PgaSocketDestroy(&client);
    PgaSocketDestroy(accepted);
    delete accepted;
}

TEST_F(PgaSocketLayer, APathThatIsNotTheUsersSocketStays) {
    const std::string path = Qor::RendererSocketPath();
    WriteFile(path, "not a socket");
    EXPECT_NE(PgaSocketInitServer(&server_), 0);
    // The unchanged content shows that the file was neither removed nor replaced.
    EXPECT_EQ(ReadFile(path), "not a socket");
    unlink(path.c_str());

    // The link's target does not exist. The check below uses lstat, which looks at the link
    // itself; stat would follow it and fail.
    symlink((sandbox_.root() + "/elsewhere").c_str(), path.c_str());
    EXPECT_NE(PgaSocketInitServer(&server_), 0);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(path.c_str());

    // The first two cases have run by now; only the last one is skipped without root.
    if (geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to make";
    BindSocketFile(path);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    // Root could remove this file, so it is the server that declines here, not the kernel.
    EXPECT_NE(PgaSocketInitServer(&server_), 0);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(PgaSocketLayer, AnotherUsersConnectionIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to run";
    ASSERT_EQ(PgaSocketInitServer(&server_), 0);
    // Let the other user reach the socket, so that only the peer check stands in its way.
    chmod(sandbox_.root().c_str(), 0755);
    chmod(sandbox_.rendezvous().c_str(), 0755);
    // Connecting takes write permission on the socket file and search permission on the folders
    // leading to it.
    chmod(Qor::RendererSocketPath().c_str(), 0666);
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, it may not change its group. The
        // child leaves through _exit, so it runs no exit handlers or destructors of the test, and
        // its code tells which step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, Qor::RendererSocketPath().c_str(), sizeof(address.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(3);
        char byte;
        _exit(read(fd, &byte, 1) == 0 ? 0 : 4);  // the renderer closes the connection
    }
    // A refused peer makes accept return null; it does not go on to wait for the next one.
    EXPECT_EQ(PgaSocketAccept(&server_), nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // On failure the raw status is printed: exit code 3, a failed connect, shows as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Transport 2 waits for the service's bus: QnIpcGuestTest has it.
TEST(PgaSocketTransports, UnknownTransportsAreRefused) {
    EXPECT_EQ(PgaSocketLibInit(PGA_TRANSPORT_TCP), 0);
    EXPECT_EQ(PgaSocketLibInit(7), -1);
    PgaSocket socket;
    // With transport 7 refused, a socket cannot be opened, and writing and accepting on it report
    // failure through their usual return values.
    EXPECT_EQ(PgaSocketInit(&socket), -1);
    EXPECT_EQ(socket.fd, -1);
    EXPECT_EQ(PgaSocketWriteAll(&socket, "x", 1), -1);
    EXPECT_EQ(PgaSocketAccept(&socket), nullptr);
}
