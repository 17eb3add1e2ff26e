#pragma once
// The blocks datagrams are received into, 64 KiB each, so that a large message for the guest is handed to the
// receiver in the block it arrived in instead of being copied again. The receiver gives every message back
// (Release, any thread, at any time, in any number); a given-back block is received into again before a fresh one
// is made, up to a limit beyond which blocks go back to the allocator. Thread-safe: one lock guards the spares. An
// allocation that fails ends the service (the caller's text).

#include <pthread.h>

#include <cstddef>
#include <vector>

#include "Core/Shared/MessageProtocol.h"

class BusBlocks {
public:
    static constexpr size_t kBlockSize = 65536;

    BusBlocks() = default;
    BusBlocks(const BusBlocks&) = delete;
    BusBlocks& operator=(const BusBlocks&) = delete;

    // Room for the spares, so that giving a block back never allocates.
    void Reserve();
    // A spare block, else a fresh one.
    unsigned char* Take();
    // What the receiver gets for the message received into *block (size bytes): the block itself for a large message,
    // replaced in *block by another, or a copy of its own for a small one.
    QOR_MESG* ForReceiver(unsigned char** block, size_t size);
    // A message the receiver got (ForReceiver) or any copy (Copy) goes back.
    void Release(QOR_MESG* message);

    // A copy of size bytes of a message.
    static QOR_MESG* Copy(const void* bytes, size_t size, const char* fatalText);

private:
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    std::vector<unsigned char*> spares_;
};
