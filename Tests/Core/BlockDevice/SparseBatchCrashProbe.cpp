// Writes to a sparse image through the image layer in batches, as the helper does, and is killed (SIGKILL) at a
// chosen step of a batch that allocates two chunks, as a power cut of the process would stop it there. The steps are
// found by standing in for the system calls the image layer makes: the probe's own ftruncate, pwrite and msync run
// the real call and then count.
//
//   SparseBatchCrashProbe IMAGE STEP
//
// writes chunk 0 whole and a part of chunk 2 in a first batch and flushes its map (the point at which the helper
// acknowledges), then starts a batch that writes into the new chunks 1 and the last one (3 on a disk of four
// chunks), killed:
//   grown    after the store grew for chunk 1 (its index entry is in the map, the count is not, no data)
//   written  after chunk 1's data was written, before chunk 3 was allocated
//   second   after the store grew for chunk 3
//   flushed  after the batch's first map flush, which made the index entries durable
//   counted  after its second, which made the count written after the first durable
//   record   never: the batch's map flushes are recorded instead, for a power cut to be modelled. Before each,
//            IMAGE.flushN.before holds the map as the flushes so far left it on the disk and IMAGE.flushN.after the
//            map the flush writes (N counts from 1); the disk may hold any mix of the two's sectors when the power
//            goes during the flush.
// Exit status 3 means the probe was never killed.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Core/BlockDevice/BlockDeviceContext.h"
#include "Core/Shared/Logger.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"

namespace {

std::string CrashStep;
bool Armed = false;
int Growths = 0;
int Flushes = 0;
std::string ImagePath;
std::string MapPath;
std::string Durable;  // the map as the last completed flush left it

std::string MapNow() {
    std::ifstream file(MapPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void Save(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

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
    const bool record = Armed && CrashStep == "record";
    const std::string flush = std::to_string(Flushes + 1);
    if (record) Save(ImagePath + ".flush" + flush + ".before", Durable);
    if (record) Save(ImagePath + ".flush" + flush + ".after", MapNow());
    const int result = static_cast<int>(syscall(SYS_msync, address, length, flags));
    Durable = MapNow();
    if (Armed && ++Flushes == 1) CrashAt("flushed");
    if (Armed && Flushes == 2) CrashAt("counted");
    return result;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    LoggerInit(argv[0], 1);
    CrashStep = argv[2];
    ImagePath = argv[1];
    MapPath = ImagePath + "/Map";
    BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, argv[1], "probe");
    Durable = MapNow();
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
    ContextWrite(context, chunk3.data(), 3000, context->size - 65536);
    ContextSyncMap(context);
    ContextDestroy(context);
    return 3;
}
