// Writes to a sparse image through the image layer and is killed (SIGKILL) at a chosen step of a chunk allocation,
// as a power cut of the process would stop it there. The steps are found by standing in for the system calls the
// image layer makes: the probe's own msync, ftruncate and pwrite run the real call and then count.
//
//   SparseCrashProbe IMAGE STEP
//
// writes chunk 0 whole and a part of chunk 2, then starts a write into the new chunk 1 that is killed:
//   index  after the index entry of chunk 1 was synchronised (the allocated count is still the old one)
//   count  after the allocated count was synchronised (the store has not grown)
//   store  after the store grew (no data written)
//   data   after half of the data was written
// Exit status 3 means the probe was never killed.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Core/BlockDevice/BlockDeviceContext.h"
#include "Core/Shared/Logger.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"

namespace {

std::string CrashStep;
bool Armed = false;
int Syncs = 0;

void CrashAt(const char* step) {
    if (Armed && CrashStep == step) raise(SIGKILL);
}

}  // namespace

extern "C" int msync(void* address, size_t length, int flags) {
    const int result = static_cast<int>(syscall(SYS_msync, address, length, flags));
    if (Armed && ++Syncs == 1) CrashAt("index");
    if (Armed && Syncs == 2) CrashAt("count");
    return result;
}

extern "C" int ftruncate(int file, off_t length) {
    const int result = static_cast<int>(syscall(SYS_ftruncate, file, length));
    CrashAt("store");
    return result;
}

extern "C" ssize_t pwrite(int file, const void* buffer, size_t size, off_t offset) {
    if (Armed && CrashStep == "data") {
        syscall(SYS_pwrite64, file, buffer, size / 2, offset);
        raise(SIGKILL);
    }
    return syscall(SYS_pwrite64, file, buffer, size, offset);
}

extern "C" ssize_t pwrite64(int file, const void* buffer, size_t size, off_t offset) {
    return pwrite(file, buffer, size, offset);
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    LoggerInit(argv[0], 1);
    CrashStep = argv[2];
    BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, argv[1], "probe");
    const std::string chunk0 = BlockGuest::Pattern(65536, 10);
    const std::string part2 = BlockGuest::Pattern(1000, 12);
    if (ContextWrite(context, chunk0.data(), 65536, 0) != 0) return 2;
    if (ContextWrite(context, part2.data(), 1000, 2 * 65536 + 500) != 0) return 2;
    Armed = true;
    const std::string chunk1 = BlockGuest::Pattern(5000, 11);
    ContextWrite(context, chunk1.data(), 5000, 65536 + 100);
    return 3;
}
