/*
 * Sends calls on a disk image to the flat or the sparse implementation and keeps the statistics
 * that both share. The extension of the path selects the implementation at creation; from then on
 * the type in the context decides. A read or write goes through the matching implementation and
 * then through one counting step, which leaves the status unchanged. The ImageFile functions at
 * the end work on plain descriptors and turn the results of system calls into a status or, for the
 * lock, a fatal error.
 */
#include "Core/BlockDevice/BlockDeviceContext.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Core/BlockDevice/BlockImageFormat.h"
#include "Core/BlockDevice/ImageContextTypes.h"
#include "Core/Shared/Logger.h"

namespace {

// Must not return: ContextRead and ContextWrite would go on with an unset status.
[[noreturn]] void DieInvalidType(const BLOCK_DEVICE_CONTEXT* context) {
    LoggerDie("Invalid block device type for unit %d", context->unit);
}

// Adds the requested size whatever the outcome: a failed read of 4096 bytes raises the count by 1,
// the bytes by 4096 and the errors by 1.
void Count(uint64_t* count, uint64_t* bytes, uint64_t* errors, int32_t size, int status) {
    *count += 1;
    *bytes += static_cast<uint64_t>(size);
    if (status != kBlockDeviceStatusSuccess) *errors += 1;
}

}  // namespace

BLOCK_DEVICE_CONTEXT* ContextCreate(int32_t unit, const char* path, const char* name) {
    const char* extension = ContextGetExtension(path);
    if (extension == nullptr) LoggerDie("Cannot get extension of path '%s'", path);
    BLOCK_DEVICE_CONTEXT* context;
    if (strcmp(extension, kFlatImageExtension) == 0) {
        context = FlatContextCreate(path);
    } else if (strcmp(extension, kSparseImageExtension) == 0) {
        context = SparseContextCreate(path);
    } else {
        // The context pointer is still unset here, so the lines below depend on this call ending
        // the process.
        LoggerDie("Invalid block device type for unit %d", unit);
    }
    // The creators get the path alone, so unit and name are filled in after they return and cannot
    // be used inside them.
    context->unit = unit;
    // The context owns this copy, which ContextDestroy frees; the caller keeps its own string.
    context->path = strdup(path);
    if (context->path == nullptr) LoggerDie("Cannot duplicate string");
    snprintf(context->name, sizeof(context->name), "%s", name);
    return context;
}

void ContextDestroy(BLOCK_DEVICE_CONTEXT* context) {
    free(context->path);
    context->path = nullptr;
    // The path is already gone when the format's cleanup runs, so that cleanup cannot use it. It
    // must also leave the context itself allocated, because the fill and the free below still need
    // it.
    switch (context->type) {
        case kBlockDeviceTypeFlat: FlatContextDestroy(context); break;
        case kBlockDeviceTypeSparse: SparseContextDestroy(context); break;
        default: DieInvalidType(context);
    }
    // A stale pointer to a freed unit shows as 0xFF bytes, never as a plausible image.
    memset(context, 0xFF, sizeof(*context));
    free(context);
}

int ContextRead(BLOCK_DEVICE_CONTEXT* context, void* buffer, int32_t size, uint64_t offset) {
    int status;
    switch (context->type) {
        case kBlockDeviceTypeFlat: status = FlatContextRead(context, buffer, size, offset); break;
        case kBlockDeviceTypeSparse: status = SparseContextRead(context, buffer, size, offset); break;
        default: DieInvalidType(context);
    }
    Count(&context->readCount, &context->readBytes, &context->readErrors, size, status);
    return status;
}

int ContextWrite(BLOCK_DEVICE_CONTEXT* context, const void* buffer, int32_t size, uint64_t offset) {
    int status;
    switch (context->type) {
        case kBlockDeviceTypeFlat: status = FlatContextWrite(context, buffer, size, offset); break;
        case kBlockDeviceTypeSparse: status = SparseContextWrite(context, buffer, size, offset); break;
        default: DieInvalidType(context);
    }
    Count(&context->writeCount, &context->writeBytes, &context->writeErrors, size, status);
    return status;
}

void ContextBatchAllocations(BLOCK_DEVICE_CONTEXT* context) { context->batched = true; }

void ContextSyncMap(BLOCK_DEVICE_CONTEXT* context) {
    // Any other type is passed over without an error, so a caller can end each batch with this
    // call whatever the image is.
    if (context->type == kBlockDeviceTypeSparse) SparseContextSyncMap(context);
}

void ContextDumpInfo(const BLOCK_DEVICE_CONTEXT* context) {
    LoggerPrint("Unit %d:", context->unit);
    LoggerPrint("%s", "");
    LoggerPrint("    Type: %d", context->type);
    LoggerPrint("    Path: %s", context->path);
    LoggerPrint("    Name: %s", context->name);
    LoggerPrint("    Size: %llu", static_cast<unsigned long long>(context->size));
    LoggerPrint("%s", "");
    LoggerPrint("    Read Count:   %llu", static_cast<unsigned long long>(context->readCount));
    LoggerPrint("    Read Bytes:   %llu", static_cast<unsigned long long>(context->readBytes));
    LoggerPrint("    Read Errors:  %llu", static_cast<unsigned long long>(context->readErrors));
    LoggerPrint("    Write Count:  %llu", static_cast<unsigned long long>(context->writeCount));
    LoggerPrint("    Write Bytes:  %llu", static_cast<unsigned long long>(context->writeBytes));
    LoggerPrint("    Write Errors: %llu", static_cast<unsigned long long>(context->writeErrors));
    LoggerPrint("%s", "");
    switch (context->type) {
        case kBlockDeviceTypeFlat: FlatContextDumpInfo(context); break;
        case kBlockDeviceTypeSparse: SparseContextDumpInfo(context); break;
        default: DieInvalidType(context);
    }
}

int ImageFileRead(int file, void* buffer, int32_t size, uint64_t offset) {
    // The offset goes with the call, so the descriptor's file position is neither used nor moved.
    const ssize_t done = pread(file, buffer, static_cast<size_t>(size), static_cast<off_t>(offset));
    if (done == -1) {
        LoggerPrintErrno(errno, "Cannot read from file");
        return kBlockDeviceStatusIoError;
    }
    // A read that runs past the end of the file lands here and becomes an I/O error; there is no
    // retry for the rest. A size of 0 gives 0 and succeeds.
    if (done != size) {
        LoggerPrint("Short read from file");
        return kBlockDeviceStatusIoError;
    }
    return kBlockDeviceStatusSuccess;
}

int ImageFileWrite(int file, const void* buffer, int32_t size, uint64_t offset) {
    const ssize_t done = pwrite(file, buffer, static_cast<size_t>(size), static_cast<off_t>(offset));
    if (done == -1) {
        LoggerPrintErrno(errno, "Cannot write to file");
        return kBlockDeviceStatusIoError;
    }
    if (done != size) {
        LoggerPrint("Short write to file");
        return kBlockDeviceStatusIoError;
    }
    return kBlockDeviceStatusSuccess;
}

void ImageFileLock(int file, const char* path) {
    // The lock is exclusive and does not wait: an image held elsewhere, even with a shared lock,
    // is fatal at once.
    const int error = ImageLock(file, true);
    if (error == EWOULDBLOCK) LoggerDie(kImageInUseText, path);
    if (error != 0) LoggerDieErrno(error, "Cannot lock block device '%s'", path);
}
