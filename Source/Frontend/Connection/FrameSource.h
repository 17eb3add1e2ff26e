#pragma once
// The guest's frame buffer as the console's display reads it: the mapping the connection state machine made
// (StateMachine::GetFrameBuffer), taken on entering CONNECTING and forgotten on leaving CONNECTED; its header, which
// the guest may rewrite at any time and which is therefore read once per look and checked against the mapping
// (MonitorCheckFrameBuffer); and its dirty flag, which the guest sets when the image changed and the reader swaps
// back to 0 before it reads the pixels.
//
// One thread (the console's main thread); the guest writes the mapping meanwhile, so only the dirty flag is shared
// and it is swapped atomically.

#include "Frontend/Connection/Monitor.h"

class FrameSource {
public:
    void attach(void* frameBuffer, int length);
    void detach();
    bool attached() const { return mBuffer != nullptr; }
    int length() const { return mLength; }

    // Swaps the dirty flag from 1 to 0: true when the guest had marked a change. False while detached.
    bool takeDirty();
    // Reads the header once; mode receives what was read (also on a failed check).
    MONITOR_FRAME_BUFFER_CHECK check(MONITOR_FRAME_BUFFER_MODE* mode) const;
    // The first pixel of a mode that passed check.
    const void* pixels(const MONITOR_FRAME_BUFFER_MODE& mode) const {
        return static_cast<const char*>(mBuffer) + mode.pixelOffset;
    }

private:
    void* mBuffer = nullptr;
    int mLength = 0;
};
