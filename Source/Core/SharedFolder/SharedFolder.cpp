// Qor-SharedFolder: lets the guest kernel's shared-folder file system use host directories. Started by the service
// with its name as its only argument; serves the folder protocol ('fold') on the bus until SIGUSR1 or the end of
// its parent.

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "Core/Shared/Config.h"
#include "Core/Shared/HelperChild.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/MessageClient.h"
#include "Core/SharedFolder/Directory.h"
#include "Core/SharedFolder/Exports.h"
#include "Core/SharedFolder/Files.h"
#include "Core/SharedFolder/FolderProtocol.h"
#include "Core/SharedFolder/Host.h"
#include "Core/SharedFolder/LinuxError.h"
#include "Core/SharedFolder/Mounts.h"
#include "Core/SharedFolder/Unode.h"
#include "Core/SharedFolder/VolumeEvent.h"
#include "Platform/Constants.h"

namespace {

constexpr unsigned kConfiguredExports = 32;
constexpr size_t kReceiveSize = 65536;

int HostKalSocket = -1;
// Requests taken from the bus at once, and replies sent together (the largest reply is the list of exports).
constexpr size_t kBatch = 32;
constexpr size_t kReplySize = 8192;
// Keeps these two reply types within one slot, since HostReplySlot ends the process on a longer
// reply.
static_assert(sizeof(VRX_FOLDER_MESG_GET_EXPORTS_REPLY) <= kReplySize &&
              sizeof(VRX_FOLDER_MESG_FILE_READ_REPLY) <= kReplySize);
// Slot i is described by HostReplyParts[i]; the first HostReplyCount slots are waiting to be sent.
unsigned char HostReplies[kBatch][kReplySize];
iovec HostReplyParts[kBatch];
size_t HostReplyCount = 0;
FileReadQueue HostReads;

}  // namespace

void HostFlushReplies() {
    // Must come before the send: queued reads put their data straight into reply slots, which
    // would otherwise leave unfilled.
    HostReads.complete();
    if (HostReplyCount == 0) return;
    if (!MessageClientSendBatchSync(HostKalSocket, HostReplyParts, HostReplyCount)) {
        LoggerDieErrno(errno, "Cannot send to KAL");
    }
    HostReplyCount = 0;
}

namespace {
int HostWakeupPipe[2] = {-1, -1};
std::atomic<bool> HostRequestedShutdown {false};
std::atomic<bool> HostRequestedInfo {false};

void HostRequestShutdown() {
    LoggerPrint("Requesting shared folder to shutdown");
    // The flag is set before the byte is written. The other way round, the loop could drain the
    // byte, find the flag still false and go back to sleep in poll.
    HostRequestedShutdown = true;
    HostWakeup();
}

void HostRequestInfo() {
    LoggerPrint("Requesting shared folder info");
    HostRequestedInfo = true;
    HostWakeup();
}

void HostInit() {
    // A write to a closed peer then fails with EPIPE, which the callers can log, instead of
    // killing the process silently.
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(HostWakeupPipe, O_CLOEXEC) != 0) LoggerDieErrno(errno, "Cannot create pipe");
    // Only the read end becomes non-blocking, so draining cannot stall the loop. The write end
    // stays blocking because HostWakeup treats EAGAIN as fatal.
    const int flags = fcntl(HostWakeupPipe[0], F_GETFL);
    if (flags == -1) LoggerDieErrno(errno, "Cannot get pipe flags");
    if (fcntl(HostWakeupPipe[0], F_SETFL, flags | O_NONBLOCK) == -1) LoggerDieErrno(errno, "Cannot set pipe flags");
    // Until this runs the error table is all zeros, and host errors would reach the guest as
    // success.
    LinuxErrorInit();
    VolumeEventInit();
}

// Works in place: "My Files" is exported as "My_Files", and that is the name a mount has to give.
void SanitizeString(char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == ' ') *text = '_';
    }
}

void Config() {
    ConfigInit();
    LoggerPrint("Configuring shared folders:");
    // An entry missing its name, path or writable value is skipped without ending the scan, so the
    // numbers 0 to 31 may have gaps.
    for (unsigned i = 0; i < kConfiguredExports; ++i) {
        char node[64];
        snprintf(node, sizeof(node), "Guests/Android/SharedFolder/%u", i);
        char* name = nullptr;
        char* path = nullptr;
        uint32_t writable = 0;
        if (ConfigGetStringExpand(&name, node, "Name") == kConfigSuccess) {
            SanitizeString(name);
            if (ConfigGetStringExpand(&path, node, "Path") == kConfigSuccess &&
                ConfigGetUInt32(&writable, node, "Writable") == kConfigSuccess) {
                LoggerPrint("    %2u %s -> %s - %d", i, name, path, static_cast<int>(writable));
                ExportAdd(path, name, static_cast<int>(writable));
            }
        }
        // An incomplete entry may have yielded one string and not the other, so each is tested and
        // freed separately.
        if (path != nullptr) ConfigStringFree(path);
        if (name != nullptr) ConfigStringFree(name);
    }
}

void HostPrepare() {
    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{kEndpointFolder, -1}};
    HostKalSocket = MessageClientConnectToKal(Qor::kSharedFolderClient, endpoints, 1);
    if (HostKalSocket == -1) LoggerDieErrno(errno, "Cannot connect to KAL");
}

void HostHandleVolumeEvents() {
    // Runs until the queue is empty, because one drain of the pipe can swallow the wake-ups of
    // several events.
    while (VOLUME_EVENT* event = VolumeEventDequeue()) {
        if (event->type == kVolumeEventAttached) {
            ExportDynamicAdd(event->name, event->path);
        } else {
            ExportDynamicRemove(event->name);
            // Existing mounts hold their own copy of the path and would not notice the export
            // going, so they are found by path. The event's strings are needed up to here, hence
            // completion comes last.
            MountKillAll(event->path);
        }
        VolumeEventComplete(event);
    }
}

// One round of the event loop; false once the shutdown request has been seen.
bool HostHandleOneEvent() {
    pollfd entries[2] = {{HostWakeupPipe[0], POLLIN, 0}, {HostKalSocket, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
        if (errno == EINTR) return true;
        LoggerDieErrno(errno, "Cannot poll");
    }
    // Wake-ups come before requests, so requests read in the same round already see the volume
    // changes. A shutdown returns at once and leaves waiting requests unread.
    if (entries[0].revents != 0) {
        static char drain[kReceiveSize];
        // The bytes carry no meaning beyond the wake-up; any left over make the next poll return
        // immediately.
        if (read(HostWakeupPipe[0], drain, sizeof(drain)) < 0 && errno != EAGAIN) {
            LoggerDieErrno(errno, "Cannot read from wakeup pipe");
        }
        if (HostRequestedShutdown) {
            LoggerPrint("Event loop saw shutdown request");
            return false;
        }
        // Clears the flag as it tests it, so a request arriving during the dump sets it again and
        // gets a dump of its own.
        if (HostRequestedInfo.exchange(false)) {
            ExportDumpInfo();
            MountDumpInfo();
            DirectoryDumpInfo();
            UnodeDumpInfo();
            VolumeEventDumpInfo();
        }
        HostHandleVolumeEvents();
    }
    if (entries[1].revents != 0) {
        // Every request that waits, its replies sent together in the order of the requests.
        static unsigned char buffers[kBatch][kReceiveSize];
        // Points into 32 buffers of 65536 bytes, 2 MiB in all, which are static to keep them off
        // the stack.
        unsigned char* slots[kBatch];
        for (size_t i = 0; i < kBatch; ++i) slots[i] = buffers[i];
        size_t lengths[kBatch];
        const int received = MessageClientRecvBatch(HostKalSocket, slots, kReceiveSize, lengths, kBatch);
        if (received < 0) LoggerDieErrno(errno, "Cannot read from KAL");
        for (int i = 0; i < received; ++i) MessageProcessBuffer(slots[i], lengths[i], &HostReads);
        // Has to run before the next poll, which waits without limit: unsent replies would sit
        // here until something else woke the loop.
        HostFlushReplies();
    }
    return true;
}

void HostHandleEvents() {
    while (HostHandleOneEvent()) {
    }
}

void HostFini() {}

// The order matters: the pipe must exist before HelperChildServe receives callbacks that write to
// it, and the configured exports are added before the bus connection can bring a mount request.
int Entry() {
    LoggerSetExitHook(HelperChildDumpStack);
    LoggerPrint("Starting shared folder helper process");
    HostInit();
    Config();
    HostPrepare();
    HelperChildServe(HostRequestInfo, HostRequestShutdown);
    HostHandleEvents();
    HostFini();
    LoggerPrint("Shared folder helper process exiting");
    return 0;
}

}  // namespace

void HostWakeup() {
    const char byte = 0;
    ssize_t written;
    do {
        written = write(HostWakeupPipe[1], &byte, 1);
    } while (written == -1 && errno == EINTR);
    if (written != 1) LoggerDieErrno(errno, "Cannot write to wakeup pipe");
}

void* HostReplySlot(size_t length) {
    if (length > kReplySize) LoggerDie("Reply of %zu bytes is too large", length);
    // A datagram can hold several messages, so 32 datagrams may produce more than 32 replies. The
    // 33rd first completes and sends the 32 before it, then takes slot 0.
    if (HostReplyCount == kBatch) HostFlushReplies();
    HostReplyParts[HostReplyCount] = {HostReplies[HostReplyCount], length};
    // The slot counts as pending from now on, so the caller must fill it, or have a queued read do
    // so, before the next flush.
    return HostReplies[HostReplyCount++];
}

// The message is copied, so the caller may reuse its memory as soon as this returns.
void HostMessageSend(const void* message, size_t length) { memcpy(HostReplySlot(length), message, length); }

int main(int, char** argv) {
    Qor::IgnoreInfoSignal();
    LoggerInit(argv[0], 0);
    LoggerDieUnlessSocketPathsFit(Qor::DeviceHelperSocketPaths(Qor::kSharedFolderClient));
    HelperChildMain(Entry);
    return 0;
}
