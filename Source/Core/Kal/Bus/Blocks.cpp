#include "Core/Kal/Bus/Blocks.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "Core/Shared/Logger.h"

namespace {

// Messages from this size on are handed to the receiver in the block they arrived in; a smaller one is copied, which
// is cheaper than a fresh block's first touch.
constexpr size_t kHandOverSize = 16384;
// A receiver may keep many blocks for a while (a driver keeps its replies until the thread that waits for them copies
// their data out) and give them back in bursts from another thread; the allocator would hand such a burst back to the
// system, and each fresh block would then be faulted in again page by page.
constexpr size_t kSpareLimit = 64;

}  // namespace

void BusBlocks::Reserve() { spares_.reserve(kSpareLimit); }

unsigned char* BusBlocks::Take() {
    pthread_mutex_lock(&lock_);
    unsigned char* block = nullptr;
    if (!spares_.empty()) {
        block = spares_.back();
        spares_.pop_back();
    }
    pthread_mutex_unlock(&lock_);
    if (block == nullptr) block = static_cast<unsigned char*>(malloc(kBlockSize));
    if (block == nullptr) LoggerDie("Cannot allocate memory for host message");
    return block;
}

QOR_MESG* BusBlocks::ForReceiver(unsigned char** block, size_t size) {
    if (size < kHandOverSize) return Copy(*block, size, "Cannot allocate memory for host message");
    auto* message = reinterpret_cast<QOR_MESG*>(*block);
    *block = Take();
    return message;
}

// A block is told from a small message's copy by its allocation, which only a block makes this large.
void BusBlocks::Release(QOR_MESG* message) {
    if (message != nullptr && malloc_usable_size(message) >= kBlockSize) {
        pthread_mutex_lock(&lock_);
        const bool kept = spares_.size() < kSpareLimit;
        if (kept) spares_.push_back(reinterpret_cast<unsigned char*>(message));
        pthread_mutex_unlock(&lock_);
        if (kept) return;
    }
    free(message);
}

QOR_MESG* BusBlocks::Copy(const void* bytes, size_t size, const char* fatalText) {
    auto* copy = static_cast<QOR_MESG*>(malloc(size));
    if (copy == nullptr) LoggerDie("%s", fatalText);
    memcpy(copy, bytes, size);
    return copy;
}
