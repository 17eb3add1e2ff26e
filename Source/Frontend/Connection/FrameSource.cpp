/*
 * Borrows a frame buffer mapping, which it never unmaps, and answers whether the image changed and
 * whether the header fits the mapping.
 */
#include "Frontend/Connection/FrameSource.h"

void FrameSource::attach(void* frameBuffer, int length) {
    mBuffer = frameBuffer;
    mLength = length;
}

void FrameSource::detach() {
    mBuffer = nullptr;
    mLength = 0;
}

bool FrameSource::takeDirty() {
    if (mBuffer == nullptr) return false;
    auto* header = static_cast<FrameBufferHeader*>(mBuffer);
    uint32_t expected = 1;
    return __atomic_compare_exchange_n(&header->dirty, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

MONITOR_FRAME_BUFFER_CHECK FrameSource::check(MONITOR_FRAME_BUFFER_MODE* mode) const {
    // While detached, the length of 0 fails the check before the null buffer is read.
    return MonitorCheckFrameBuffer(mBuffer, mLength, mode);
}
