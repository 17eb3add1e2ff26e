/*
 * Holds the frame buffer's size and current descriptor for other parts of the service. The three
 * dimensions are plain variables, so FrameBufferInit must run before other threads read them.
 */
#include "Core/Kal/FrameBuffer.h"

#include <atomic>

namespace {

uint32_t FrameBufferWidth = 0;
uint32_t FrameBufferHeight = 0;
uint32_t FrameBufferDepth = 0;
// Set by a guest thread, read by the bus thread when the front-end attaches.
std::atomic<DESCRIPTOR*> FrameBufferDescriptor {nullptr};

}  // namespace

void FrameBufferInit(uint32_t width, uint32_t height, uint32_t depth) {
    FrameBufferWidth = width;
    FrameBufferHeight = height;
    FrameBufferDepth = depth;
}

uint32_t FrameBufferGetWidth() { return FrameBufferWidth; }
uint32_t FrameBufferGetHeight() { return FrameBufferHeight; }
uint32_t FrameBufferGetDepth() { return FrameBufferDepth; }

void FrameBufferSetup(DESCRIPTOR* descriptor) {
    // Checked before the store, so that a reader is not handed a descriptor that failed the check.
    DescriptorCheckMagic(descriptor);
    FrameBufferDescriptor.store(descriptor);
}

DESCRIPTOR* FrameBufferGetDescriptor() { return FrameBufferDescriptor.load(); }
