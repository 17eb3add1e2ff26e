#pragma once
// The guest frame buffer: its geometry from the configuration, and the file-backed descriptor the guest draws into,
// whose backing file the front-end maps.

#include <cstdint>

#include "Core/Kal/Descriptor.h"

void FrameBufferInit(uint32_t width, uint32_t height, uint32_t depth);
uint32_t FrameBufferGetWidth();
uint32_t FrameBufferGetHeight();
uint32_t FrameBufferGetDepth();
// Records the guest's frame-buffer descriptor; a later call replaces it.
void FrameBufferSetup(DESCRIPTOR* descriptor);
// The recorded descriptor, or null before the guest has set one.
DESCRIPTOR* FrameBufferGetDescriptor();
