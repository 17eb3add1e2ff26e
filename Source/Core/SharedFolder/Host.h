#pragma once
// The helper's process frame, as the other modules see it: one event loop owns every table; other threads wake it.

#include <cstddef>

// Writes one byte to the event loop's wake-up pipe (any thread).
void HostWakeup();
// Queues one whole reply (header and body); it leaves with the round's other replies, in order, when HostFlushReplies
// sends them (a failed send is fatal).
void HostMessageSend(const void* message, size_t length);
void HostFlushReplies();
// Handles every message of one received datagram.
void MessageProcessBuffer(const void* buffer, size_t length);
