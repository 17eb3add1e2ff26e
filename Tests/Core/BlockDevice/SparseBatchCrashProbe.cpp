// Writes to a sparse image through the image layer in batches, as the helper does, and is killed (SIGKILL) at a
// chosen step of a batch that allocates two chunks, as a power cut of the process would stop it there. The steps are
// found by standing in for the system calls the image layer makes: the probe's own ftruncate, pwrite and msync run
// the real call and then count.
//
//   SparseBatchCrashProbe IMAGE STEP
//
// writes chunk 0 whole and a part of chunk 2 in a first batch and flushes its map (the point at which the helper
// acknowledges), then starts a batch that writes into the new chunks 1 and 3, killed:
//   grown    after the store grew for chunk 1 (its index entry and the count are in the map, no data)
//   written  after chunk 1's data was written, before chunk 3 was allocated
//   second   after the store grew for chunk 3
//   flushed  after the batch's map flush
// Exit status 3 means the probe was never killed.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "Core/BlockDevice/BlockDeviceContext.h"
#include "Core/Shared/Logger.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"

namespace {

std::string CrashStep;
bool Armed = false;
int Growths = 0;

void CrashAt(const char* step) {
    if (Armed && CrashStep == step) raise(SIGKILL);
}

}  // namespace

extern "C" int ftruncate(int file, off_t length) {
    const int result = static_cast<int>(syscall(SYS_ftruncate, file, length));
    if (Armed && ++Growths == 1) CrashAt("grown");
    if (Armed && Growths == 2) CrashAt("second");
    return result;
}

extern "C" ssize_t pwrite(int file, const void* buffer, size_t size, off_t offset) {
    const ssize_t result = syscall(SYS_pwrite64, file, buffer, size, offset);
    if (Growths == 1) CrashAt("written");
    return result;
}

extern "C" ssize_t pwrite64(int file, const void* buffer, size_t size, off_t offset) {
    return pwrite(file, buffer, size, offset);
}

extern "C" int msync(void* address, size_t length, int flags) {
    const int result = static_cast<int>(syscall(SYS_msync, address, length, flags));
    CrashAt("flushed");
    return result;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    LoggerInit(argv[0], 1);
    CrashStep = argv[2];
    BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, argv[1], "probe");
    ContextBatchAllocations(context);
    const std::string chunk0 = BlockGuest::Pattern(65536, 10);
    const std::string part2 = BlockGuest::Pattern(1000, 12);
    if (ContextWrite(context, chunk0.data(), 65536, 0) != 0) return 2;
    if (ContextWrite(context, part2.data(), 1000, 2 * 65536 + 500) != 0) return 2;
    ContextSyncMap(context);
    Armed = true;
    const std::string chunk1 = BlockGuest::Pattern(5000, 11);
    const std::string chunk3 = BlockGuest::Pattern(3000, 13);
    ContextWrite(context, chunk1.data(), 5000, 65536 + 100);
    ContextWrite(context, chunk3.data(), 3000, 3 * 65536);
    ContextSyncMap(context);
    return 3;
}
