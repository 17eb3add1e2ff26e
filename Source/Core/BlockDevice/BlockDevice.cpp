// Qor-BlockDevice: serves the guest kernel's block driver over the bus. Started by the service with its own name as
// its only argument, it opens every configured unit's image, subscribes to ('blok', -1), reports ready and answers
// the guest's requests until SIGUSR1 or the end of its parent.
//
// The guest keeps several requests in flight: each round takes every datagram that waits (up to a batch), serves
// their requests in order and sends the replies together, in the same order. Read data goes from the image straight
// into its reply, and write data from the received datagram straight to the image. The chunks that a batch's writes
// allocate in sparse images are made durable with two flushes of each map before any of the batch's replies leaves.
//
// The event-loop thread alone touches the units, the socket and the reply buffers; the signal thread and the parent
// watcher only set a flag and wake the loop through the pipe.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Core/BlockDevice/BlockDeviceContext.h"
#include "Core/BlockDevice/BlockDeviceProtocol.h"
#include "Core/Shared/Config.h"
#include "Core/Shared/HelperChild.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/MessageClient.h"
#include "Platform/Constants.h"

namespace {

BLOCK_DEVICE_CONTEXT** BlockDeviceList = nullptr;
uint32_t BlockDeviceCount = 0;
int BlockDeviceKal = -1;
int BlockDeviceWakeupPipe[2] = {-1, -1};
std::atomic<int> BlockDeviceShutdownRequested {0};
std::atomic<int> BlockDeviceInfoRequested {0};
// Datagrams taken in one round, and replies sent together (a datagram may carry several requests: a full reply
// batch goes out before the next reply is built).
constexpr size_t kBlockDeviceBatch = 32;
// Room for a whole batch of large replies on the way to the service, so a batch never waits for the service half-way.
constexpr int kBlockDeviceSocketBufferSize = 4 << 20;
alignas(8) unsigned char BlockDeviceOutboundBuffer[kBlockDeviceBatch][kBlockMessageMax];
alignas(8) unsigned char BlockDeviceInboundBuffer[kBlockDeviceBatch][kBlockMessageMax];
iovec BlockDeviceReplies[kBlockDeviceBatch];
size_t BlockDeviceReplyCount = 0;

void BlockDeviceWakeUp() {
    const char byte = 0;
    if (write(BlockDeviceWakeupPipe[1], &byte, 1) != 1) LoggerDieErrno(errno, "Cannot write to wakeup pipe");
}

void BlockDeviceRequestInfo() {
    LoggerPrint("Requesting block device info");
    BlockDeviceInfoRequested = 1;
    BlockDeviceWakeUp();
}

void BlockDeviceRequestShutdown() {
    LoggerPrint("Requesting block device to shutdown");
    BlockDeviceShutdownRequested = 1;
    BlockDeviceWakeUp();
}

void BlockDeviceInit(uint32_t count) {
    BlockDeviceList = static_cast<BLOCK_DEVICE_CONTEXT**>(calloc(count != 0 ? count : 1, sizeof(*BlockDeviceList)));
    if (BlockDeviceList == nullptr) LoggerDie("Cannot allocate block device list");
    BlockDeviceCount = count;
    if (pipe2(BlockDeviceWakeupPipe, O_CLOEXEC) != 0) LoggerDieErrno(errno, "Cannot create pipe");
    const int flags = fcntl(BlockDeviceWakeupPipe[0], F_GETFL);
    if (flags == -1) LoggerDieErrno(errno, "Cannot get pipe flags");
    if (fcntl(BlockDeviceWakeupPipe[0], F_SETFL, flags | O_NONBLOCK) == -1) {
        LoggerDieErrno(errno, "Cannot set pipe flags");
    }
}

void BlockDeviceAdd(uint32_t unit, const char* path, const char* name) {
    if (unit >= BlockDeviceCount) LoggerDie("Invalid block device unit %u", unit);
    BlockDeviceList[unit] = ContextCreate(static_cast<int32_t>(unit), path, name);
    ContextBatchAllocations(BlockDeviceList[unit]);
}

void BlockDeviceNodePath(uint32_t unit, char* buffer, size_t size) {
    snprintf(buffer, size, "Guests/Android/BlockDevice/%u", unit);
}

void Config() {
    ConfigInit();
    uint32_t count = 0;
    for (;; ++count) {
        char node[64];
        BlockDeviceNodePath(count, node, sizeof(node));
        char* name = nullptr;
        const unsigned status = ConfigGetStringExpand(&name, node, "Name");
        if (status == kConfigPathNotFound) break;
        if (status != kConfigSuccess) LoggerDie("Cannot get name for device %u: %s", count, ConfigStatusString(status));
        ConfigStringFree(name);
    }
    LoggerPrint("Configuring block devices %u:", count);
    BlockDeviceInit(count);
    for (uint32_t unit = 0; unit < count; ++unit) {
        char node[64];
        BlockDeviceNodePath(unit, node, sizeof(node));
        char* name = nullptr;
        char* path = nullptr;
        unsigned status = ConfigGetStringExpand(&name, node, "Name");
        if (status != kConfigSuccess) LoggerDie("Cannot get name for device %u: %s", unit, ConfigStatusString(status));
        status = ConfigGetStringExpand(&path, node, "Path");
        if (status != kConfigSuccess) LoggerDie("Cannot get path for device %u: %s", unit, ConfigStatusString(status));
        LoggerPrint("    %2u %s -> %s", unit, name, path);
        BlockDeviceAdd(unit, path, name);
        ConfigStringFree(name);
        ConfigStringFree(path);
    }
}

void BlockDevicePrepare() {
    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{kEndpointBlock, -1}};
    BlockDeviceKal =
        MessageClientConnectToKalWithBufferSize(Qor::kBlockDeviceClient, endpoints, 1, kBlockDeviceSocketBufferSize);
    if (BlockDeviceKal == -1) LoggerDieErrno(errno, "Cannot connect to KAL");
}

BLOCK_DEVICE_CONTEXT* BlockDeviceLookup(uint32_t unit) {
    return unit < BlockDeviceCount ? BlockDeviceList[unit] : nullptr;
}

// Sends the replies built so far, in order, waiting while the bus socket is full; the allocations they acknowledge
// are made durable first.
void BlockDeviceFlushReplies() {
    if (BlockDeviceReplyCount == 0) return;
    for (uint32_t unit = 0; unit < BlockDeviceCount; ++unit) ContextSyncMap(BlockDeviceList[unit]);
    if (!MessageClientSendBatchSync(BlockDeviceKal, BlockDeviceReplies, BlockDeviceReplyCount)) {
        LoggerDieErrno(errno, "Cannot send to KAL");
    }
    BlockDeviceReplyCount = 0;
}

// Where the next reply is built: a read's data is read straight into it.
unsigned char* BlockDeviceNextReply() {
    if (BlockDeviceReplyCount == kBlockDeviceBatch) BlockDeviceFlushReplies();
    return BlockDeviceOutboundBuffer[BlockDeviceReplyCount];
}

// Queues the reply built at BlockDeviceNextReply (a fixed part is copied there first when message is elsewhere);
// it leaves with the rest of the round's replies.
void BlockDeviceSend(const void* message) {
    unsigned char* slot = BlockDeviceNextReply();
    QOR_MESG_HEADER header;
    memcpy(&header, message, sizeof(header));
    const size_t size = sizeof(header) + header.length;
    if (message != slot) memcpy(slot, message, size);
    BlockDeviceReplies[BlockDeviceReplyCount++] = {slot, size};
}

QOR_MESG_HEADER BlockDeviceReplyHeader(int32_t unit, uint32_t bodyLength) {
    return {{kEndpointHost, 0}, {kEndpointBlock, unit}, bodyLength, 0};
}

// The type word and the fields of a read or write request; fields that a short message lacks read as zeros.
BLOCK_IO_REQUEST BlockDeviceCopyRequest(const QOR_MESG_HEADER* message, const QOR_MESG_HEADER& header) {
    BLOCK_IO_REQUEST request {};
    memcpy(&request, message, std::min<size_t>(sizeof(request), sizeof(header) + header.length));
    return request;
}

void BlockDeviceHandleCountRequest() {
    BLOCK_COUNT_REPLY reply {};
    reply.header = BlockDeviceReplyHeader(-1, sizeof(reply) - sizeof(reply.header));
    reply.type = kBlockCountReply;
    reply.count = BlockDeviceCount;
    BlockDeviceSend(&reply);
}

void BlockDeviceHandleConfigRequest(int32_t unit) {
    BLOCK_CONFIG_REPLY reply {};
    reply.header = BlockDeviceReplyHeader(unit, sizeof(reply) - sizeof(reply.header));
    reply.type = kBlockConfigReply;
    if (const BLOCK_DEVICE_CONTEXT* context = BlockDeviceLookup(static_cast<uint32_t>(unit))) {
        strncpy(reply.name, context->name, sizeof(reply.name));
        reply.size = context->size;
    }
    BlockDeviceSend(&reply);
}

void BlockDeviceHandleReadRequest(const BLOCK_IO_REQUEST& request, int32_t unit) {
    BLOCK_IO_REPLY reply {};
    reply.header = BlockDeviceReplyHeader(unit, sizeof(reply) - sizeof(reply.header));
    reply.type = kBlockReadReply;
    reply.tag = request.tag;
    reply.offset = request.offset;
    reply.status = kBlockStatusNoUnit;
    unsigned char* const slot = BlockDeviceNextReply();
    unsigned char* data = slot + sizeof(reply);
    BLOCK_DEVICE_CONTEXT* context = BlockDeviceLookup(static_cast<uint32_t>(unit));
    if (context == nullptr) {
        LoggerPrint("Read request for invalid unit %d", unit);
    } else {
        // A longer read gets what fits into one datagram; its reply's length tells how much that is.
        const uint32_t n = request.length > kBlockReadMax ? kBlockReadMax : static_cast<uint32_t>(request.length);
        reply.status = ContextRead(context, data, static_cast<int32_t>(n), request.offset);
        // The data of a failed read is never what an earlier request left in the buffer.
        if (reply.status != kBlockDeviceStatusSuccess) memset(data, 0, n);
        reply.length = n;
        reply.header.length += n;
    }
    memcpy(slot, &reply, sizeof(reply));
    BlockDeviceSend(slot);
}

void BlockDeviceHandleWriteRequest(const QOR_MESG_HEADER* message, const BLOCK_IO_REQUEST& request, int32_t unit) {
    BLOCK_IO_REPLY reply {};
    reply.header = BlockDeviceReplyHeader(unit, sizeof(reply) - sizeof(reply.header));
    reply.type = kBlockWriteReply;
    reply.tag = request.tag;
    reply.offset = request.offset;
    reply.length = request.length;
    reply.status = kBlockStatusNoUnit;
    BLOCK_DEVICE_CONTEXT* context = BlockDeviceLookup(static_cast<uint32_t>(unit));
    const uint32_t fields = sizeof(request) - sizeof(request.header);
    const uint32_t body = request.header.length;
    const uint32_t arrived = body > fields ? body - fields : 0;
    if (context == nullptr) {
        LoggerPrint("Write request for invalid unit %d", unit);
    } else if (request.length > arrived) {
        // Only bytes that came with the request are written.
        LoggerPrint("Write request for unit %d carries %u of %llu bytes", unit, arrived,
                    static_cast<unsigned long long>(request.length));
        reply.status = kBlockDeviceStatusIoError;
    } else {
        const auto* data = reinterpret_cast<const unsigned char*>(message) + sizeof(request);
        reply.status = ContextWrite(context, data, static_cast<int32_t>(request.length), request.offset);
    }
    BlockDeviceSend(&reply);
}

void BlockDeviceDispatch(void*, const QOR_MESG_HEADER* message) {
    QOR_MESG_HEADER header;
    memcpy(&header, message, sizeof(header));
    if (header.length < sizeof(uint32_t)) {
        LoggerPrint("Dropping block message of %u bytes without a type", header.length);
        return;
    }
    const int32_t unit = header.target.id;
    const BLOCK_IO_REQUEST request = BlockDeviceCopyRequest(message, header);
    switch (request.type) {
        case kBlockCountRequest: BlockDeviceHandleCountRequest(); break;
        case kBlockConfigRequest: BlockDeviceHandleConfigRequest(unit); break;
        case kBlockReadRequest: BlockDeviceHandleReadRequest(request, unit); break;
        case kBlockWriteRequest: BlockDeviceHandleWriteRequest(message, request, unit); break;
        default:
            // The requests before it in this round are answered first, as if each reply had left at once.
            BlockDeviceFlushReplies();
            LoggerDie("Unknown message from guest %d", static_cast<int>(request.type));
    }
}

void BlockDeviceProcessBuffer(const unsigned char* buffer, size_t length) {
    if (!MessageClientProcessBuffer(buffer, length, BlockDeviceDispatch, nullptr)) {
        LoggerPrint("Cannot process message buffer");
    }
}

void BlockDeviceDumpInfo() {
    LoggerPrint("Device Count: %d", static_cast<int>(BlockDeviceCount));
    for (uint32_t unit = 0; unit < BlockDeviceCount; ++unit) ContextDumpInfo(BlockDeviceList[unit]);
}

void BlockDeviceHandleEvents() {
    for (;;) {
        pollfd entries[2] = {{BlockDeviceWakeupPipe[0], POLLIN, 0}, {BlockDeviceKal, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LoggerDieErrno(errno, "Cannot poll");
        }
        if (entries[0].revents != 0) {
            unsigned char drain[65536];
            if (read(BlockDeviceWakeupPipe[0], drain, sizeof(drain)) == -1 && errno != EAGAIN) {
                LoggerDieErrno(errno, "Cannot read from shutdown pipe");
            }
            if (BlockDeviceShutdownRequested) {
                LoggerPrint("Event loop saw shutdown request");
                return;
            }
            if (BlockDeviceInfoRequested.exchange(0)) BlockDeviceDumpInfo();
        }
        if (entries[1].revents != 0) {
            unsigned char* buffers[kBlockDeviceBatch];
            for (size_t i = 0; i < kBlockDeviceBatch; ++i) buffers[i] = BlockDeviceInboundBuffer[i];
            size_t lengths[kBlockDeviceBatch];
            const int received =
                MessageClientRecvBatch(BlockDeviceKal, buffers, kBlockMessageMax, lengths, kBlockDeviceBatch);
            if (received == -1) LoggerDieErrno(errno, "Cannot read from KAL");
            for (int i = 0; i < received; ++i) BlockDeviceProcessBuffer(buffers[i], lengths[i]);
            BlockDeviceFlushReplies();
        }
    }
}

void BlockDeviceFini() {
    for (uint32_t unit = 0; unit < BlockDeviceCount; ++unit) {
        LoggerPrint("Closing block device %d", static_cast<int>(unit));
        ContextDestroy(BlockDeviceList[unit]);
        BlockDeviceList[unit] = nullptr;
    }
}

int Entry() {
    LoggerSetExitHook(HelperChildDumpStack);
    LoggerPrint("Starting block device helper process");
    Config();
    BlockDevicePrepare();
    HelperChildServe(BlockDeviceRequestInfo, BlockDeviceRequestShutdown);
    BlockDeviceHandleEvents();
    BlockDeviceFini();
    LoggerPrint("Block device helper process exiting");
    return 0;
}

}  // namespace

int main(int, char** argv) {
    Qor::IgnoreInfoSignal();
    LoggerInit(argv[0], 0);
    LoggerDieUnlessSocketPathsFit(Qor::DeviceHelperSocketPaths(Qor::kBlockDeviceClient));
    HelperChildMain(Entry);
    return 0;
}
