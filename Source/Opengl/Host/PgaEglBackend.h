#pragma once
// The EGL operations the EGL decoder calls: the EGL 1.4 entry points with their published prototypes, named with
// the prefix pga_ (the renderer itself uses the platform's EGL underneath, whose entry points have the plain
// names). PgaEglBackend.inc is generated from PgaCommands.table. The creating and destroying entry points are
// reached through the control layer's ctl_ wrappers (PgaCtlBackend.h); window surfaces and swaps come as control
// commands.
//
// Handles: the display, surface and context arguments are records the renderer handed out earlier (through the
// handle table, PgaHandles.h): null for the guest's 0, never a record that was forgotten. Owners of those records
// call PgaHandleForget before they free one. Configs are opaque 32-bit values of the guest and are passed through
// as they are; EGLint outputs point at host variables the reply carries; attribute lists end with EGL_NONE.
// Provided at link time, as the GLES operations are (PgaGlesBackend.h).

#include <EGL/egl.h>

#include "Opengl/generated/PgaEglBackend.inc"
