#pragma once
// The host message bus as one object (the service has one, made by HostMessageInit and never destroyed: a fatal exit
// runs the exit handlers while the bus thread may still use it). It owns the bus socket
// ("Qor-Instance-<user>-Socket", mode 0600, buffers of half the system's largest socket buffer), the wake-ups of its
// thread, the epoll set, and its five parts: the routes (Routes.h), the private channels (Channels.h), the block pool
// (Blocks.h), the send queue (SendQueue.h) and the event loop here, which receives, checks and dispatches every
// datagram and sends what waits.
//
// Threads: one thread at a time runs the loop, the bus thread: the bootstrap thread from Start until the hand-off,
// then one guest kernel thread on the guest's stack (StartReceiver). It alone receives, answers subscriptions, video
// attaches and asks for a channel, ends channels and goes through the send queue. It calls the guest's receiver under
// the interrupt delivery lock (Interrupt.h), so the receiver is serialised with the clock interrupt. Guest kernel
// threads call Send and Release at any time, concurrently; Send sends from the calling thread while nothing waits in
// the queue, and wakes the bus thread only when something starts to wait. While nothing waits and no channel is open,
// the guest's bus thread rests in the bus socket's receive itself, and a wake-up reaches it as an empty datagram from
// a socket of the bus's own (before the hand-off, as a byte on a pipe).
//
// Ownership: the receiver owns each message it gets and gives it back with Release; Send copies only what has to
// wait, the caller keeps its buffer.
//
// Failures: set-up failures, a failed receive on the bus socket, a failed wait, wake-up or allocation, and a send that
// fails for the bus's own fault end the service with their texts ("Cannot ..."). A malformed datagram, one from
// another user, and one for a peer that is gone are logged (or, for a gone peer, dropped quietly) and never stop the
// service; a channel's own failure ends that channel only.

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Core/Kal/Bus/Blocks.h"
#include "Core/Kal/Bus/Channels.h"
#include "Core/Kal/Bus/Routes.h"
#include "Core/Kal/Bus/SendQueue.h"
#include "Core/Kal/HostCallTable.h"


class Bus {
public:
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Binds the socket and starts the bootstrap thread, which answers subscriptions, video attaches and asks for a
    // channel, and drops messages for the guest until StartReceiver ("guest is not ready").
    void Start();
    // Moves the loop from the bootstrap thread to a new kernel thread on the guest's stack, whose loop delivers every
    // message for the guest to receiver. Once only.
    void StartReceiver(HOST_MESSAGE_RECEIVER receiver, void* stackBase, uint32_t stackSize, int* stateWord);
    // Queues header plus body for the subscriber of the message's target.
    void Send(QOR_MESG* message);
    // A message the receiver got goes back.
    void Release(QOR_MESG* message) { blocks_.Release(message); }
    // Removes the socket's path, if this bus bound it (at exit).
    void RemoveSocketPath();

private:
    static constexpr size_t kReceiveBatch = 16;

    static void* BootstrapLoop(void* bus);
    static void GuestLoop(void* bus);
    void Loop(HOST_MESSAGE_RECEIVER receiver);
    void Wakeup();
    void DrainWakeupPipe();
    void Receive(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_CHANNEL* channel, bool wait);
    void HandleDatagram(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_SINK_VAL& sender, msghdr* header,
                        size_t size, unsigned char** block);
    void Dispatch(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_SINK_VAL& sender, pid_t pid,
                  unsigned char** block);
    void Subscribe(const HOST_MESSAGE_SINK_VAL& sender, pid_t pid, const QOR_MESG_HEADER& header,
                   const unsigned char* body);
    void VideoAttach(const HOST_MESSAGE_SINK_VAL& sender, const QOR_MESG_HEADER& header, const unsigned char* body);
    void SendQueued();
    void WatchRoom(int socket, uint64_t tag, bool room);
    void RoomEvent(uint64_t route, int socket, uint32_t events);
    void ChannelEvent(HOST_MESSAGE_RECEIVER receiver, uint64_t tag, uint32_t events);
    void CloseChannel(uint64_t id);
    void EndGoneChannels();

    BusRoutes routes_;
    BusBlocks blocks_;
    BusSendQueue queue_ {routes_};
    BusChannels channels_ {routes_, queue_};

    // Blocking, so that the guest's bus thread can rest in the receive itself (one call a message, no poll before
    // it); every send and every other receive says MSG_DONTWAIT.
    int socket_ = -1;
    HOST_MESSAGE_SINK_VAL socketName_ {};
    int poll_ = -1;
    int wakeupPipe_[2] = {-1, -1};
    // From the hand-off on, the bus thread is woken by an empty datagram to the bus socket: it may be resting in the
    // receive, where the pipe cannot reach it. They come from a socket of their own, whose send buffer only they use
    // (the bus socket's may be full of datagrams that a subscriber has not read yet).
    std::atomic<bool> wakeupBySocket_ {false};
    int wakeupSocket_ = -1;
    int bufferBytes_ = 0;
    // The blocks the next datagrams are received into, several with one call while they wait.
    unsigned char* receiveBlocks_[kReceiveBatch] = {};
    pthread_t bootstrapThread_ {};
    std::atomic<bool> handoff_ {false};
    HOST_MESSAGE_RECEIVER receiver_ = nullptr;
    // Bus thread only: the route (kBusSocketRoute or a channel's id) whose socket refused a datagram for want of
    // room, until epoll reports room again.
    std::optional<uint64_t> blockedRoute_;
    // The bus thread goes through the send queue before it next waits: what it queues itself (a receiver that
    // answers at once) needs no wake-up, nor does a message queued behind others.
    static thread_local bool onBusThread_;
};
