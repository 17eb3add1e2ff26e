// Flat images: the file is the disk. Writes past the end grow the file (the context's size stays as it was at
// open); reads past the end are short reads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Core/BlockDevice/ImageContextTypes.h"
#include "Core/Shared/Logger.h"

BLOCK_DEVICE_CONTEXT* FlatContextCreate(const char* path) {
    auto* context = static_cast<BLOCK_DEVICE_CONTEXT*>(calloc(1, sizeof(BLOCK_DEVICE_CONTEXT)));
    if (context == nullptr) LoggerDie("Cannot allocate flat context");
    context->file = open(path, O_RDWR | O_CLOEXEC);
    if (context->file == -1) LoggerDieErrno(errno, "Cannot open '%s'", path);
    ImageFileLock(context->file, path);
    struct stat st {};
    if (fstat(context->file, &st) != 0) LoggerDieErrno(errno, "Cannot stat file");
    context->type = kBlockDeviceTypeFlat;
    context->size = static_cast<uint64_t>(st.st_size);
    context->store = -1;
    return context;
}

void FlatContextDestroy(BLOCK_DEVICE_CONTEXT* context) {
    close(context->file);
    context->file = -1;
}

int FlatContextRead(BLOCK_DEVICE_CONTEXT* context, void* buffer, int32_t size, uint64_t offset) {
    return ImageFileRead(context->file, buffer, size, offset);
}

int FlatContextWrite(BLOCK_DEVICE_CONTEXT* context, const void* buffer, int32_t size, uint64_t offset) {
    return ImageFileWrite(context->file, buffer, size, offset);
}

void FlatContextDumpInfo(const BLOCK_DEVICE_CONTEXT*) {}
