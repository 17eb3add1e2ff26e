/*
 * Starts the real service with the test guest kernel in a sandbox and gives the tests one shared
 * handle to drive the guest and read both logs. Commands go over a control connection of their own
 * and return once the guest has acknowledged them, while the library under test uses its own
 * sockets. Construction has a fixed order: preferences, service, guest receiver, control
 * connection, library, guest listeners, sync socket. If a step fails, started() stays false, and
 * the destructor releases only what exists.
 */
#include "Tests/QnIpc/QnIpcRig.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Common/Logger.h"
#include "Core/Shared/MessageClient.h"
#include "Platform/Constants.h"
#include "QnIpc/QnIpc.h"
#include "Tests/Support/GuestCommand.h"

using namespace TestSupport;

namespace QnIpcRig {

GuestPeer::GuestPeer() {
    sandbox_.writeGuid("QNIPC");
    WriteTestGuestPreferences(sandbox_, {.kernel = QOR_TEST_GUEST_KERNEL,
                                         .bootParameters = "qor.scenario=bus",
                                         .runtimeDir = QOR_SERVICE_RUNTIME_DIR});
    // The library logs as the front-end does.
    LoggerInit(Qor::kFrontendLogName);

    SpawnOptions options;
    options.captureStdout = false;
    options.captureStderr = false;
    kal_ = Spawn({std::string(QOR_SERVICE_RUNTIME_DIR "/") + Qor::kKalProgram}, options);
    if (!WaitForFileText(sandbox_.coreLog(), "guest: Message receiver installed")) return;

    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{GUEST_BUS_CONTROL, 0}};
    control_ = MessageClientConnectToKal("QnIpcControl", endpoints, 1);
    if (control_ < 0 || qn_ipc_lib_init() != 0) return;
    // The last argument is 0 for the port that only echoes and 1 for the one that also logs its
    // data.
    command(GUEST_QNIPC_LISTEN, 0, kGuestEchoPort, 0);
    command(GUEST_QNIPC_LISTEN, 0, kGuestLoggingPort, 1);
    // The connection stays off port 9000 while it lives, where the tests' servers listen: the port is held while it
    // takes one.
    const int holder = qn_ipc_socket();
    qn_ipc_bind(holder, 9000);
    syncSocket_ = qn_ipc_socket();
    started_ = syncSocket_ >= 0 && qn_ipc_connect(syncSocket_, kGuestEchoPort) == 0;
    qn_ipc_close(holder);
}

GuestPeer::~GuestPeer() {
    // Closed first, while the service is still there to carry the close.
    if (syncSocket_ >= 0) qn_ipc_close(syncSocket_);
    if (control_ >= 0) {
        // QUIT has no acknowledgement: the service's end is its answer.
        sendCommand({GUEST_BUS_QUIT, 0, 0, 0, 0});
        WaitExit(kal_);
    }
    Dispose(kal_);
    LoggerFini();
}

std::string GuestPeer::coreLog() const { return ReadFile(sandbox_.coreLog()); }

std::string GuestPeer::hostLog() const {
    return ReadFile(sandbox_.logFolder() + "/" + Qor::kFrontendLogName + ".log");
}

bool GuestPeer::waitGuestLine(const std::string& text, size_t count) const {
    return WaitForFileTextCount(sandbox_.coreLog(), "guest: " + text, count);
}

bool GuestPeer::waitHostLine(const std::string& text, size_t count) const {
    return WaitForFileTextCount(sandbox_.logFolder() + "/" + Qor::kFrontendLogName + ".log", text, count);
}

// Reports failure by its result and does not throw, so the destructor can use it too.
bool GuestPeer::sendCommand(const GUEST_BUS_COMMAND& body) {
    const std::string message = TestSupport::GuestCommandMessage(body);
    size_t sent = 0;
    return MessageClientSendSync(control_, message.data(), message.size(), &sent);
}

void GuestPeer::command(uint32_t operation, uint32_t type, int32_t id, uint32_t count, uint32_t size) {
    if (!sendCommand({operation, type, id, count, size})) {
        throw std::runtime_error(std::string("cannot send a guest command: ") + strerror(errno));
    }
    size_t done = 0;
    // Each command is acknowledged once it has been carried out, in the order of the commands.
    for (;;) {
        char reply[sizeof(QOR_MESG_HEADER) + sizeof(GUEST_BUS_ACK)];
        if (!MessageClientRecvSync(control_, reply, sizeof(reply), &done)) {
            // A timeout alone is no failure: while the service process is still running, the wait
            // goes on. If it has exited, or the error is another one, the command is given up.
            if (errno == ETIMEDOUT && kal_.pid > 0 && !WaitExit(kal_, 0ms)) continue;
            throw std::runtime_error("no acknowledgement of guest command " + std::to_string(operation));
        }
        GUEST_BUS_ACK ack;
        memcpy(&ack, reply + sizeof(QOR_MESG_HEADER), sizeof(ack));
        // A reply of another size or for another operation is skipped, and the loop waits for the
        // next.
        if (done == sizeof(reply) && ack.operation == operation) return;
    }
}

std::string GuestPeer::report(uint32_t slot) {
    const std::string line = "Qn IPC slot " + std::to_string(slot) + ": sent ";
    const size_t before = LinesContaining(coreLog(), "guest: " + line).size();
    command(GUEST_QNIPC_REPORT, 0, static_cast<int32_t>(slot), 0);
    waitGuestLine(line, before + 1);
    const std::vector<std::string> lines = LinesContaining(coreLog(), "guest: " + line);
    // No new line appeared in time, so an older report is not mistaken for the answer.
    if (lines.size() <= before) return "";
    const std::string& last = lines.back();
    return last.substr(last.find("guest: ") + 7);
}

void GuestPeer::sync() {
    char byte = 's';
    if (qn_ipc_send(syncSocket_, &byte, 1) != 1 || qn_ipc_recv(syncSocket_, &byte, 1) != 1) {
        throw std::runtime_error("no round trip through the guest's echo");
    }
}

GuestPeer& Peer() {
    // Built on first use and destroyed at the end of the process, which shuts the service down.
    static GuestPeer peer;
    return peer;
}

std::string Pattern(uint32_t slot, uint64_t offset, size_t length) {
    std::string bytes(length, '\0');
    // Bytes depend on the absolute offset, so pieces join up: 25 bytes from 0 and 5 from 25 equal
    // 30 from 0.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(GuestQnIpcPatternByte(slot, offset + i));
    return bytes;
}

}  // namespace QnIpcRig
