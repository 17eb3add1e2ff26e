#pragma once
// The helper's process frame, as the other modules see it: one event loop owns every table; other threads wake it.

#include <cstddef>

// Writes one byte to the event loop's wake-up pipe (any thread).
void HostWakeup();
class FileReadQueue;

// Queues one whole reply (header and body); it leaves with the round's other replies, in order, when HostFlushReplies
// sends them (a failed send is fatal).
void HostMessageSend(const void* message, size_t length);
// Queues the next reply, of length bytes, where the caller builds it (the place stays the caller's until the
// replies are flushed): a read's data goes straight there.
void* HostReplySlot(size_t length);
// Completes the round's queued reads, then sends its replies.
void HostFlushReplies();
// Handles every message of one received datagram; reads go to the round's read queue.
void MessageProcessBuffer(const void* buffer, size_t length, FileReadQueue* reads);
