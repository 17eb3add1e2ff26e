#pragma once
// Reassembly of IPv4 fragments from the guest. libslirp 4.7's own reassembly overruns its buffers on some fragment
// sequences (honest ones among them), so the stack never sees a fragment: the helper joins them and hands the stack
// whole datagrams, as one frame each. Fragments that overlap discard their datagram, as the Linux kernel does.

#include <cstddef>
#include <cstdint>

// Receives a frame for the stack: every frame that is no IPv4 fragment, and each datagram once it is whole.
using NetworkFrameSink = void (*)(const uint8_t* frame, size_t length);

// One frame from the guest.
void NetworkFragmentsInput(const uint8_t* frame, size_t length, int64_t nowMs, NetworkFrameSink sink);

// Fragments dropped so far (overlapping, beyond 64 KiB, malformed, timed out or pushed out by newer datagrams).
unsigned NetworkFragmentsDropped();
