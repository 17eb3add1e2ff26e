#pragma once
// The guest side of the renderer protocol, for tests and benchmarks: the OpenGL ES 1.1, OpenGL ES 2.0 and EGL entry
// points the protocol covers (declared by the GLES and EGL headers), each encoded into a packet on the calling
// thread's own connection to the renderer socket, and the control commands below. Calls with outputs or a result
// wait for exactly the reply bytes the command has. Client arrays (glVertexPointer and the like, with no array
// buffer bound) are packed at draw time: the range the draw uses, tightly, as the ...PointerData commands.
// eglSwapBuffers goes out as the control command ctlSwapBuffers (and ctlPostFramebuffer after it when the
// environment has QOR_TEST_PGA_POST_ON_SWAP).

#include <EGL/egl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace PgaClient {

// The control commands (in this namespace: a test may hold the renderer's operations of the same names).
EGLSurface ctlCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLint width, EGLint height);
int ctlSwapBuffers(EGLSurface surface);
int ctlPostFramebuffer();
void ctlCopySurfaceToTexture(EGLSurface surface);

// The calling thread's connection is made by its first call; this ends it (the next call makes a new one).
void Disconnect();
// False when the thread's connection could not be made or has failed.
bool Connected();

// Raw packets, for malformed input: bytes go out exactly as given, replies are read exactly as asked.
bool SendRaw(const void* data, size_t size);
bool ReadRaw(void* buffer, size_t size);
// Whether the renderer has closed the thread's connection (waits for it).
bool WaitClosed();

// Every packet the thread sends from now on is also appended to the file.
bool CaptureTo(const std::string& path);
void StopCapture();
// Sends a captured stream again on the thread's connection, reading each command's reply; the packet count, or -1.
long Replay(const std::string& path);

}  // namespace PgaClient
