#pragma once
// The type-specific halves of the image layer, called by the generic operations of BlockDeviceContext.cpp.

#include <cstdint>

#include "Core/BlockDevice/BlockDeviceContext.h"

BLOCK_DEVICE_CONTEXT* FlatContextCreate(const char* path);
void FlatContextDestroy(BLOCK_DEVICE_CONTEXT* context);
int FlatContextRead(BLOCK_DEVICE_CONTEXT* context, void* buffer, int32_t size, uint64_t offset);
int FlatContextWrite(BLOCK_DEVICE_CONTEXT* context, const void* buffer, int32_t size, uint64_t offset);
void FlatContextDumpInfo(const BLOCK_DEVICE_CONTEXT* context);

BLOCK_DEVICE_CONTEXT* SparseContextCreate(const char* path);
void SparseContextDestroy(BLOCK_DEVICE_CONTEXT* context);
int SparseContextRead(BLOCK_DEVICE_CONTEXT* context, void* buffer, int32_t size, uint64_t offset);
int SparseContextWrite(BLOCK_DEVICE_CONTEXT* context, const void* buffer, int32_t size, uint64_t offset);
void SparseContextDumpInfo(const BLOCK_DEVICE_CONTEXT* context);
void SparseContextSyncMap(BLOCK_DEVICE_CONTEXT* context);

// One pread/pwrite of the whole range; status 0, or 5 after logging "Cannot read from file" (with the errno text),
// "Short read from file" (and the write forms).
int ImageFileRead(int file, void* buffer, int32_t size, uint64_t offset);
int ImageFileWrite(int file, const void* buffer, int32_t size, uint64_t offset);

// Takes the image's lock for the helper's lifetime (BlockImageFormat.h); an image another process uses is fatal.
void ImageFileLock(int file, const char* path);
